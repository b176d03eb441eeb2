// The signing command line up to the sign-in: the option parser, the digest
// and the label, each with its exact message and exit code, and the DER
// signature's conversion to r‖s. The runs against the identity-server double
// are in tests/sign/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/sign_cli.hpp"
#include "common/encoding.hpp"
#include "common/testing/temp_dir.hpp"
#include "support/mcp_rig.hpp"

namespace qv::bridge {
namespace {

using Args = std::vector<std::string>;

const std::string usage = std::string(sign_usage_line) + "\n";
// All of stderr for a mistake in the command line itself: the message, then the usage. Mistakes in
// a digest, a label or a file print their message alone, so those cases spell it out.
std::string usage_error(const std::string& message) { return "quorel-sign: " + message + "\n" + usage; }

// What a run left behind. Standard output is missing because run_until_sign_in itself checks that
// it stayed empty; input_read counts the bytes taken from standard input.
struct Outcome {
  int code;
  std::string err;
  std::size_t input_read;
};

// Runs to the point where the context would be made: reaching it is a
// failure of these cases, which must all end before any sign-in.
Outcome run_until_sign_in(const Args& args, const std::string& input = "") {
  std::ostringstream out, err;
  std::size_t pos = 0;
  SignIo io{[&](char* buffer, std::size_t size) -> Result<std::size_t, int> {
              // pos never passes input.size(), so the subtraction cannot wrap. Once the input is
              // used up n is 0, which is how the command learns of the end.
              std::size_t n = std::min(size, input.size() - pos);
              std::copy_n(input.data() + pos, n, buffer);
              pos += n;
              return n;
            },
            out, err};
  int code = sign_cli_main(
      args,
      [&]() -> std::shared_ptr<BridgeContext> {
        // The lambda has to yield a context and there is none to give, so it ends the whole test
        // program. The failure is added first so that the arguments are reported.
        ADD_FAILURE() << "signed in for: " << ::testing::PrintToString(args);
        std::abort();
      },
      io);
  EXPECT_EQ(out.str(), "");
  return {code, err.str(), pos};
}

TEST(SignCli, UsageAndInputErrorsEndBeforeTheSignIn) {
  qv::testing::TempDir dir;
  const std::string missing = (dir / "missing.bin").string();
  const std::string folder = dir.path().string();
  const std::string k = "--key", a = "--alg", e = "ECDSA_SHA_256";
  // 64 hex characters are 32 bytes: the right length for ECDSA_SHA_256, too short for the 48 bytes
  // of ECDSA_SHA_384 and the 64 of RSASSA_PSS_SHA_512.
  const std::string d64 = std::string(64, 'a');
  // Where a case holds several mistakes, the message shows which check comes first: hex before
  // length (62 times 'g'), length before label (ECDSA_SHA_384 without one). In {--key, --alg,
  // ECDSA_SHA_256} the key becomes "--alg" and the last argument is taken as the file, so no
  // algorithm is left. An option's name ends at its '=', so "--=x" is reported as "--", while a
  // lone "-" counts as a file. Asking for help also ends with code 2 and prints the usage line
  // twice.
  const std::vector<std::tuple<Args, int, std::string>> cases = {
      {{}, 2, usage_error("--key and --alg are required")},
      {{"--help"}, 2, usage_error(sign_usage_line)},
      {{"-h", "--list"}, 2, usage_error(sign_usage_line)},
      {{"--help=1"}, 2, usage_error(sign_usage_line)},
      {{"--key"}, 2, usage_error("--key needs a value")},
      {{"--list", "--out"}, 2, usage_error("--out needs a value")},
      // An inline empty value sets the option and takes nothing more.
      {{"--key=", "--alg"}, 2, usage_error("--alg needs a value")},
      // The next argument is the value, whatever it looks like.
      {{"--key", "--alg", "ECDSA_SHA_256"}, 2, usage_error("--key and --alg are required")},
      {{a, "ecdsa_sha_256"}, 2,
       usage_error("--alg is one of ECDSA_SHA_256, ECDSA_SHA_384, RSASSA_PKCS1_V1_5_SHA_256, RSASSA_PSS_SHA_256, "
                   "RSASSA_PKCS1_V1_5_SHA_512, RSASSA_PSS_SHA_512")},
      {{"--format=pem"}, 2, usage_error("--format is one of base64, hex, der, raw")},
      {{"--format", "RAW"}, 2, usage_error("--format is one of base64, hex, der, raw")},
      {{"--verbose"}, 2, usage_error("unknown option --verbose")},
      {{"--=x"}, 2, usage_error("unknown option --")},
      {{"--"}, 2, usage_error("unknown option --")},
      {{"a.bin", "-"}, 2, usage_error("name one file")},
      {{k, "it"}, 2, usage_error("--key and --alg are required")},
      {{k, "it", a, e}, 2, usage_error("name a file to sign, or --digest \u2014 one of them")},
      {{k, "it", a, e, "f.bin", "--digest", d64}, 2, usage_error("name a file to sign, or --digest \u2014 one of them")},
      {{k, "it", a, e, "--digest", std::string(63, 'a'), "--label", "x"}, 2, "quorel-sign: --digest is hex\n"},
      {{k, "it", a, e, "--digest", std::string(62, 'g'), "--label", "x"}, 2, "quorel-sign: --digest is hex\n"},
      {{k, "it", a, e, "--digest", std::string(62, 'a'), "--label", "x"}, 2,
       "quorel-sign: ECDSA_SHA_256 signs a 32-byte digest (64 hex characters)\n"},
      {{k, "it", a, "RSASSA_PSS_SHA_512", "--digest", d64, "--label", "x"}, 2,
       "quorel-sign: RSASSA_PSS_SHA_512 signs a 64-byte digest (128 hex characters)\n"},
      {{k, "it", a, "ECDSA_SHA_384", "--digest", d64}, 2, "quorel-sign: ECDSA_SHA_384 signs a 48-byte digest (96 hex characters)\n"},
      // A good digest (capitals and blanks around it) still needs a label.
      {{k, "it", a, e, "--digest", " " + std::string(64, 'A') + "\t"}, 2,
       "quorel-sign: --label is required when signing stdin or a digest (the person sees it before they approve)\n"},
      {{k, "it", a, e, "--digest", d64, "--label="}, 2,
       "quorel-sign: --label is required when signing stdin or a digest (the person sees it before they approve)\n"},
      {{k, "it", a, e, missing}, 2, "quorel-sign: " + missing + " could not be read (NotFound)\n"},
      {{k, "it", a, e, folder}, 2, "quorel-sign: " + folder + " could not be read (IsADirectory)\n"},
  };
  for (const auto& [args, code, message] : cases) {
    auto r = run_until_sign_in(args);
    EXPECT_EQ(r.code, code) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, message) << ::testing::PrintToString(args);
  }
}

TEST(SignCli, StandardInputIsReadWholeBeforeTheLabelIsAskedFor) {
  // 3,145,745 bytes, an odd number, so that reading into a buffer of any even size ends on a
  // partly filled one.
  const std::string input(3 * 1024 * 1024 + 17, 'x');
  auto r = run_until_sign_in({"--key", "it", "--alg", "ECDSA_SHA_256", "-"}, input);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "quorel-sign: --label is required when signing stdin or a digest (the person sees it before they "
            "approve)\n");
  // A command that asked for the label first would give the same message with nothing read, so it
  // is this count that proves the order.
  EXPECT_EQ(r.input_read, input.size());
}

TEST(SignCli, TheLastOccurrenceWinsAndAFileNamesItsLabel) {
  // Both spellings of an option write to the same place, so --key=b replaces the a before it and
  // --format=der replaces hex. --list is a flag whose inline value is ignored: --list=no still
  // turns it on.
  auto o = parse_sign_options({"--key", "a", "--key=b", "--format", "hex", "--format=der", "--list=no", "dir/x.tar"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->list);
  EXPECT_EQ(o->key, "b");
  EXPECT_EQ(o->format, "der");
  EXPECT_EQ(o->file, "dir/x.tar");
  o = parse_sign_options({"--list"});
  ASSERT_TRUE(o) << "--list needs neither --key nor --alg";
  EXPECT_EQ(o->format, "base64");
}

TEST(SignCli, TheSignInGoesToTheAppThatTakesItElseToTheBrowser) {
  // Both passes build the same rig. The channel file written below is the one difference, and it
  // decides whether the app or the browser gets the sign-in.
  for (bool app : {true, false}) {
    testing::McpRig rig;
    rig.sessions.callback_wait = std::chrono::milliseconds(50);
    qv::testing::TempDir dir;
    std::filesystem::create_directories(dir / build::app_identifier);
    rig.env->set("XDG_CONFIG_HOME", dir.path().string());
    if (app) std::ofstream(dir / build::app_identifier / "agent-channel.json") << R"({"v":1,"port":5555,"pid":1})";
    rig.channel->set_handler([](const testing::SentRequest&) { return testing::answer(200, Json{{"handed", true}}); });
    std::ostringstream out, err;
    SignIo io{[](char*, std::size_t) -> Result<std::size_t, int> { return std::size_t{0}; }, out, err};
    int code = sign_cli_main({"--list"}, [&] { return rig.ctx; }, io);
    // Nobody approves: the short wait runs out.
    EXPECT_EQ(code, 1);
    std::string expected;
    if (app) {
      // value() gives the null default when the key is absent, so equality with Json() means the
      // request did not ask for the tools to be turned on.
      EXPECT_EQ(rig.channel->requests().at(0).body->value("turn_on_agent_tools", Json()), Json()) << "not asked for";
      expected = "quorel: approve this computer's agent tools in the Quorel Vidor window that opened, then on your phone.\n";
      EXPECT_TRUE(rig.opener->urls().empty());
    } else {
      ASSERT_EQ(rig.opener->urls().size(), 1u);
      expected = "quorel: sign this computer's agent tools in to Quorel \u2014 your browser opens; approve there.\nquorel: " +
                 rig.opener->urls()[0] + "\n";
    }
    EXPECT_EQ(err.str().substr(0, expected.size()), expected);
    // rfind with a start position searches from there towards the front, so a result equal to that
    // position means the time-out message begins right after the prompt.
    EXPECT_EQ(err.str().rfind("quorel-sign: sign_in_timed_out: ", expected.size()), expected.size()) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

TEST(SignCli, DerSignaturesBecomeRAndS) {
  auto der = [](const std::string& hex) { return *encoding::hex_decode(hex); };
  // Each is 32 bytes with a first byte below 0x80, so DER needs no leading zero: an INTEGER is
  // 0x20 long and the SEQUENCE 2 * (2 + 32) = 68 = 0x44.
  const std::string r32 = "11" + std::string(62, '2'), s32 = "33" + std::string(62, '4');
  const std::string high = "81" + std::string(62, '5');  // needs a leading zero to stay positive
  // n is the width in bytes of each half of the raw form, which is therefore 2n long; an empty raw
  // means the conversion must refuse the input.
  struct Case {
    std::string what, der;
    std::size_t n;
    std::optional<std::string> raw;
  };
  // With high, r takes 33 bytes (0x21) and the SEQUENCE 69 (0x45), and the zero is dropped again.
  // 01ff at n = 32 becomes 30 zero bytes, then 01 ff. Lengths may be written longer than DER
  // needs, so 81 08 passes for 8. Among the refusals, 300b does count its third INTEGER, 3009
  // claims one byte more than follows, and the n = 31 case has the same bytes as the plain one.
  // Zero is refused because r and s of an ECDSA signature are at least 1.
  const std::vector<Case> cases = {
      {"plain", "3044" "0220" + r32 + "0220" + s32, 32, r32 + s32},
      {"r with its leading zero", "3045" "022100" + high + "0220" + s32, 32, high + s32},
      {"short integers are left-padded", "3008" "020201ff" "02020102", 32,
       std::string(60, '0') + "01ff" + std::string(60, '0') + "0102"},
      {"0x81 lengths", "3081" "08" "020201ff" "02020102", 32,
       std::string(60, '0') + "01ff" + std::string(60, '0') + "0102"},
      {"0x82 lengths", "3082" "000a" "020201ff" "02820002" "0102", 32,
       std::string(60, '0') + "01ff" + std::string(60, '0') + "0102"},
      {"P-384", "3064" "0230" + std::string(96, '7') + "0230" + std::string(96, '6'), 48,
       std::string(96, '7') + std::string(96, '6')},
      {"a third INTEGER", "300b" "020201ff" "02020102" "020101", 32, std::nullopt},
      {"a negative INTEGER", "3008" "020281ff" "02020102", 32, std::nullopt},
      {"a zero INTEGER", "3008" "02020000" "02020102", 32, std::nullopt},
      {"an empty INTEGER", "3008" "0200" "0204010203ff", 32, std::nullopt},
      {"trailing bytes", "3008" "020201ff" "02020102" "00", 32, std::nullopt},
      {"a content length that is not the rest", "3009" "020201ff" "02020102", 32, std::nullopt},
      {"an integer longer than n", "3044" "0220" + r32 + "0220" + s32, 31, std::nullopt},
      {"a long form other than 0x81/0x82", "3083" "000008" "020201ff" "02020102", 32, std::nullopt},
      {"not a SEQUENCE", "3108" "020201ff" "02020102", 32, std::nullopt},
      {"shorter than 8 bytes", "3005" "020101" "0200", 32, std::nullopt},
      {"a tag that is not INTEGER", "3008" "030201ff" "02020102", 32, std::nullopt},
  };
  for (const auto& c : cases) {
    auto raw = ecdsa_der_to_raw(der(c.der), c.n);
    if (c.raw) {
      ASSERT_TRUE(raw) << c.what;
      EXPECT_EQ(encoding::hex_encode(*raw), *c.raw) << c.what;
    } else {
      EXPECT_FALSE(raw) << c.what;
    }
  }
}

}  // namespace
}  // namespace qv::bridge
