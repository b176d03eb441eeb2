/*
 * Turns one command line into one signature or a listing of signing keys. Arguments are parsed
 * first, then the digest and label are settled, and only then is a context made and signed in, so
 * bad input costs the person no approval. Signing sends the digest once, and a second time with
 * the approval's id if approval was asked for, then checks the answer before converting and
 * writing it. Messages go to the error stream and results to the output stream or a file, so piped
 * output holds nothing but the result.
 */
#include "bridge/sign_cli.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "bridge/credential_methods.hpp"
#include "bridge/signin/trim.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace qv::bridge {
namespace {

// Inputs are hashed as a stream through one buffer of this size.
constexpr std::size_t hash_chunk = 1 << 20;

// Each name here except --format must have a slot in option_slot, because the parser dereferences
// what that returns.
constexpr const char* value_options[] = {"--key", "--alg", "--label", "--digest", "--format", "--out"};
constexpr const char* formats[] = {"base64", "hex", "der", "raw"};

std::optional<std::string>* option_slot(SignCliOptions& o, std::string_view name) {
  if (name == "--key") return &o.key;
  if (name == "--alg") return &o.alg;
  if (name == "--label") return &o.label;
  if (name == "--digest") return &o.digest;
  if (name == "--out") return &o.out;
  return nullptr;
}

// The pointer refers into the static table, so it stays valid for the life of the process. The
// match is exact, including case.
const SignAlgorithm* find_algorithm(std::string_view name) {
  for (const auto& a : sign_algorithms())
    if (name == a.name) return &a;
  return nullptr;
}

const EVP_MD* digest_function(std::size_t size) {
  // The sizes are those in the algorithm table, 32, 48 and 64 bytes; the default branch serves 64.
  switch (size) {
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    default: return EVP_sha512();
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of a file, or of standard input for "-"; the read error's kind
// when it cannot be read.
Result<Bytes, std::string> hash_input(const std::string& path, const SignAlgorithm& alg, const SignIo& io) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Failing to create the context and failing to start the digest are reported alike.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_function(alg.digest_size), nullptr) != 1)
    return err(std::string("OutOfMemory"));
  // Both input paths feed this one callback, so a file and the same bytes on standard input give
  // the same digest.
  auto update = [&](ByteView bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); };
  if (path == "-") {
    std::vector<char> buf(hash_chunk);
    for (;;) {
      // A read may return fewer bytes than asked for; only 0 ends the loop.
      auto n = io.read_input(buf.data(), buf.size());
      if (!n) return err(files::io_error_kind(std::error_code(n.error(), std::system_category())));
      if (*n == 0) break;
      update(ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    }
  } else if (auto read = files::read_file_chunks(path, hash_chunk, update); !read) {
    return err(files::io_error_kind(read.error()));
  }
  // The buffer is exactly as long as the chosen hash's output, which EVP_DigestFinal_ex writes in
  // full.
  Bytes digest(alg.digest_size);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

// Carries out the steps of one invocation and turns each outcome into an exit code. It keeps a
// reference to the caller's SignIo, which must outlive it.
class Run {
 public:
  explicit Run(SignIo& io) : io_(io) {}

  int usage(const std::string& message) {
    io_.err << "quorel-sign: " << message << '\n' << sign_usage_line << '\n' << std::flush;
    return sign_exit_usage;
  }
  // Uses the same exit code as usage but leaves out the usage line, since the options were well
  // formed and only their content was not.
  int input_error(const std::string& message) {
    io_.err << "quorel-sign: " << message << '\n' << std::flush;
    return sign_exit_usage;
  }
  int failure(const std::string& text) {
    io_.err << "quorel-sign: " << text << '\n' << std::flush;
    return sign_exit_failed;
  }
  int failure(const BridgeError& e) { return failure(bridge_error_text(e)); }
  void notify_person(const std::string& text) { io_.err << "quorel: " << text << '\n' << std::flush; }

  // Signs in when the context holds no sign-in yet; an exit code on failure.
  std::optional<int> sign_in(BridgeContext& ctx) {
    // The token itself is not used here; asking for it shows whether a sign-in exists. Only
    // sign_in_required starts a new one, and other errors end the run.
    auto token = session_access_token(ctx);
    if (token) return std::nullopt;
    if (token.error().code != "sign_in_required") return failure(token.error());
    auto start = session_sign_in_begin(ctx);
    if (!start) return failure(start.error());
    // When another agent's sign-in is already under way, no second window or browser is opened.
    // Otherwise the app is tried first and the browser is the fallback, with the address printed
    // as well.
    if (ctx.joined) {
      notify_person(
          "Quorel Vidor's approval window is already open for another agent's sign-in \u2014 approve it there, then "
          "on your phone.");
    } else if (hand_approval_to_app(ctx, start->url, false)) {
      notify_person("approve this computer's agent tools in the Quorel Vidor window that opened, then on your phone.");
    } else {
      notify_person("sign this computer's agent tools in to Quorel \u2014 your browser opens; approve there.");
      notify_person(start->url);
      open_in_browser(ctx, start->url);
    }
    auto completion = std::move(start->completion);
    // The person has been told what to do before this runs, since its result is the outcome of the
    // approval.
    auto done = completion();
    if (!done) return failure(done.error());
    return std::nullopt;
  }

  int list(CredentialApi& api) {
    auto answer = call_credential_tool(api, "list_credentials", Json{{"type", "signing_key"}});
    if (!answer) return failure(answer.error());
    const Json& items = member(*answer, "items");
    // An answer without an items array counts as an empty listing, not as a failure.
    if (!items.is_array()) return sign_exit_ok;
    auto text_or_none = [](const Json& item, const char* key) {
      const std::string* s = json::as_string(member(item, key));
      return s ? *s : std::string("None");
    };
    for (const auto& item : items) {
      // The type is checked again on each item although the request already asked for signing keys
      // only.
      if (!item.is_object() || member(item, "type") != Json("signing_key")) continue;
      std::string algorithms;
      bool granted = false;
      if (const Json& algs = member(item, "algorithms"); algs.is_array())
        for (const auto& a : algs)
          if (const std::string* s = json::as_string(a)) algorithms += (algorithms.empty() ? "" : ",") + *s;
      // The key counts as granted as soon as one of its operations is sign_digest.
      if (const Json& ops = member(item, "operations_granted"); ops.is_array())
        for (const auto& op : ops) granted = granted || op == Json("sign_digest");
      const std::string* openssh = json::as_string(member(item, "public_key_openssh"));
      // Each key takes two lines: five tab-separated fields (id, title, key spec, comma-joined
      // algorithms, grant), then the public key. A missing text field prints as None, so the
      // columns keep their places.
      io_.out << text_or_none(item, "item_id") << '\t' << text_or_none(item, "title") << '\t'
              << text_or_none(item, "key_spec") << '\t' << algorithms << '\t' << (granted ? "granted" : "no grant")
              << '\n'
              << (openssh ? *openssh : std::string("(no public key)")) << '\n';
    }
    io_.out.flush();
    return sign_exit_ok;
  }

  int sign(CredentialApi& api, const SignCliOptions& o, const SignAlgorithm& alg, const Bytes& digest,
           const std::string& label) {
    const std::string hex = encoding::hex_encode(digest);
    // The first request carries no approval id. It may be answered with the signature directly,
    // and then the approval branch is skipped.
    auto answer = sign_digests(api, *o.key, alg.name, {hex}, label, std::nullopt);
    if (!answer) return failure(answer.error());
    if (member(*answer, "approval_required") == Json(true)) {
      const std::string* show = json::as_string(member(*answer, "show"));
      // The first 8 hex characters of the digest, its first 4 bytes, let the person match this
      // request to what the approval shows.
      notify_person((show ? *show : std::string("Approve it on your Quorel Authenticator.")) + " (" + label +
                    " \u00b7 digest " + hex.substr(0, 8) + ")");
      const std::string* id = json::as_string(member(*answer, "approval_id"));
      // The request is repeated with the same key, algorithm, digest and label, now naming the
      // approval. There is no third try: an answer that still wants approval is an error.
      answer = sign_digests(api, *o.key, alg.name, {hex}, label, id ? *id : std::string());
      if (!answer) return failure(answer.error());
      if (member(*answer, "approval_required") == Json(true) || member(*answer, "approval_pending") == Json(true))
        return failure(bridge_error("unexpected_answer", "Orbiline asked for approval again"));
    }
    // parse_sign_answer has checked these already; the output depends on
    // them, so they are checked where they are used as well.
    const Json& signatures = member(*answer, "signatures");
    const std::string* answered = signatures.is_array() && signatures.size() == 1
                                      ? json::as_string(member(signatures[0], "digest"))
                                      : nullptr;
    // The digests are compared as bytes, not as text. A signature is accepted only if exactly one
    // came back and it names the digest that was sent.
    if (!answered || !encoding::hex_decode(*answered) || *encoding::hex_decode(*answered) != digest)
      return failure(bridge_error("unexpected_answer", "Orbiline's sign answer is for other digests"));
    const std::string* signature_text = json::as_string(member(signatures[0], "signature"));
    // A missing signature becomes an error result, so one check below covers missing, undecodable
    // and empty.
    auto signature = signature_text ? encoding::base64_decode(*signature_text)
                                    : Result<Bytes, std::string>(err(std::string()));
    if (!signature || signature->empty())
      return failure(bridge_error("unexpected_answer", "Orbiline's sign answer carries no signature"));

    Bytes output;
    // For these two algorithms the digest size is also the width of r and of s, so raw output is
    // 64 bytes for ECDSA_SHA_256 and 96 for ECDSA_SHA_384. For RSA, raw falls through to the last
    // branch and gives the signature bytes unchanged, as der does.
    if (o.format == "raw" && alg.ecdsa) {
      auto raw = ecdsa_der_to_raw(*signature, alg.digest_size);
      if (!raw) return failure("unexpected_answer: the signature is not the algorithm's shape");
      output = std::move(*raw);
    } else if (o.format == "hex") {
      // The text formats end in a line feed; the binary ones get nothing appended, since an extra
      // byte would corrupt them.
      output = to_bytes(encoding::hex_encode(*signature) + "\n");
    } else if (o.format == "base64") {
      output = to_bytes(encoding::base64_encode(*signature) + "\n");
    } else {
      output = std::move(*signature);
    }
    if (o.out) {
      if (auto written = files::write_file_in_place(*o.out, output); !written)
        return failure(*o.out + " could not be written (" + files::io_error_kind(written.error()) + ")");
      return sign_exit_ok;
    }
    io_.out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
    io_.out.flush();
    io_.out.clear();  // a closed standard output is not this command's failure
    return sign_exit_ok;
  }

 private:
  SignIo& io_;
};

}  // namespace

const std::vector<SignAlgorithm>& sign_algorithms() {
  // digest_size must agree with digest_function and is also the length --digest is checked
  // against. The flag marks signatures that arrive as DER and can be split into r and s.
  static const std::vector<SignAlgorithm> all = {
      {"ECDSA_SHA_256", 32, true},
      {"ECDSA_SHA_384", 48, true},
      {"RSASSA_PKCS1_V1_5_SHA_256", 32, false},
      {"RSASSA_PSS_SHA_256", 32, false},
      {"RSASSA_PKCS1_V1_5_SHA_512", 64, false},
      {"RSASSA_PSS_SHA_512", 64, false},
  };
  return all;
}

Result<SignCliOptions, std::string> parse_sign_options(const std::vector<std::string>& args) {
  SignCliOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (name.starts_with("--")) {
      // Splits at the first equals sign only, so --label=a=b gives the label a=b.
      if (auto eq = name.find('='); eq != std::string::npos && eq > 1) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
    }
    if (name == "-h" || name == "--help") return err(std::string(sign_usage_line));
    if (name == "--list") {
      o.list = true;
      continue;
    }
    bool takes_value = false;
    for (const char* v : value_options) takes_value = takes_value || name == v;
    if (takes_value) {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, and the index moves past it so it is
        // not read again as an option or a file. A repeated option keeps its last value.
        value = args[++i];
      } else {
        return err(name + " needs a value");
      }
      // Checking the name here is what lets sign_cli_main dereference find_algorithm's result
      // without a test.
      if (name == "--alg" && !find_algorithm(value)) {
        std::string names;
        for (const auto& a : sign_algorithms()) names += (names.empty() ? "" : ", ") + std::string(a.name);
        return err("--alg is one of " + names);
      }
      if (name == "--format") {
        bool known = false;
        for (const char* f : formats) known = known || value == f;
        if (!known) return err(std::string("--format is one of base64, hex, der, raw"));
        o.format = value;
      } else {
        *option_slot(o, name) = value;
      }
      continue;
    }
    // A lone "-" does not start with two dashes, so it passes as the file name that means standard
    // input.
    if (name.starts_with("--")) return err("unknown option " + name);
    if (o.file) return err(std::string("name one file"));
    o.file = args[i];
  }
  // Listing needs none of the signing options, so these checks are skipped for it.
  if (!o.list) {
    if (!o.key || !o.alg) return err(std::string("--key and --alg are required"));
    // The two are equal when both are given or neither is, and both cases are refused.
    if (o.file.has_value() == o.digest.has_value())
      return err(std::string("name a file to sign, or --digest \u2014 one of them"));
  }
  return o;
}

std::optional<Bytes> ecdsa_der_to_raw(ByteView der, std::size_t n) {
  // A length in its short form or as 0x81 / 0x82 and one or two bytes.
  auto read_length = [&](std::size_t& pos, std::size_t end) -> std::optional<std::size_t> {
    if (pos >= end) return std::nullopt;
    std::uint8_t first = der[pos++];
    if (first < 0x80) return first;
    // The byte 0x82 followed by 01 02 gives 1 * 256 + 2 = 258. Other long forms, the indefinite
    // 0x80 among them, give 0 here and are rejected.
    std::size_t bytes = first == 0x81 ? 1 : first == 0x82 ? 2 : 0;
    if (bytes == 0 || end - pos < bytes) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t k = 0; k < bytes; ++k) length = length << 8 | der[pos++];
    return length;
  };
  // Eight bytes is the least possible: a 2-byte header, then two integers of 3 bytes each.
  if (der.size() < 8 || der[0] != 0x30) return std::nullopt;
  std::size_t pos = 1;
  auto content = read_length(pos, der.size());
  // The sequence must fill the input exactly, so trailing bytes are refused.
  if (!content || pos + *content != der.size()) return std::nullopt;
  const std::size_t end = der.size();
  Bytes out(2 * n, 0);
  for (std::size_t k = 0; k < 2; ++k) {
    if (pos >= end || der[pos++] != 0x02) return std::nullopt;
    auto length = read_length(pos, end);
    // The length is compared with what remains instead of being added to the position, so it
    // cannot overflow. It must also be non-zero before the first byte is looked at.
    if (!length || *length == 0 || *length > end - pos) return std::nullopt;
    if (der[pos] >= 0x80) return std::nullopt;  // negative
    // DER puts a zero byte before a positive integer whose top bit is set, so a 32-byte r can
    // arrive as 33 bytes. Leading zeros are dropped before the width is checked.
    std::size_t start = pos, stop = pos + *length;
    while (start < stop && der[start] == 0) ++start;
    if (start == stop || stop - start > n) return std::nullopt;  // zero, or too long
    // Right-aligns the number in its half; the zeros already in the buffer are the padding. With n
    // = 32, a 31-byte s (k = 1) starts at 32 + 32 - 31 = 33, leaving byte 32 zero.
    std::copy(der.begin() + static_cast<std::ptrdiff_t>(start), der.begin() + static_cast<std::ptrdiff_t>(stop),
              out.begin() + static_cast<std::ptrdiff_t>(k * n + n - (stop - start)));
    pos = stop;
  }
  // Bytes left inside the sequence after the second integer make the whole signature invalid.
  if (pos != end) return std::nullopt;
  return out;
}

int sign_cli_main(const std::vector<std::string>& args,
                  const std::function<std::shared_ptr<BridgeContext>()>& make_context, SignIo io) {
  Run run(io);
  auto parsed = parse_sign_options(args);
  if (!parsed) return run.usage(parsed.error());
  const SignCliOptions& o = *parsed;

  if (o.list) {
    auto ctx = make_context();
    if (auto failed = run.sign_in(*ctx)) return *failed;
    return run.list(*app_link_new(ctx));
  }

  // The parser has made sure that --alg is present and known whenever --list is not given.
  const SignAlgorithm& alg = *find_algorithm(*o.alg);
  Bytes digest;
  if (o.digest) {
    // White space around the digest is dropped, so a value pasted with a line feed still decodes.
    auto decoded = encoding::hex_decode(trim_white_space(*o.digest));
    if (!decoded) return run.input_error("--digest is hex");
    if (decoded->size() != alg.digest_size)
      return run.input_error(std::string(alg.name) + " signs a " + std::to_string(alg.digest_size) + "-byte digest (" +
                             std::to_string(2 * alg.digest_size) + " hex characters)");
    digest = std::move(*decoded);
  } else {
    // Hashing comes before the sign-in, so an unreadable file ends the run without asking the
    // person for anything.
    auto hashed = hash_input(*o.file, alg, io);
    if (!hashed) return run.input_error(*o.file + " could not be read (" + hashed.error() + ")");
    digest = std::move(*hashed);
  }
  std::string label;
  if (o.label)
    label = *o.label;
  else if (o.file && *o.file != "-")
    label = std::filesystem::path(*o.file).filename().string();
  // An explicitly empty --label ends here too, because it is not replaced by the file's name.
  if (label.empty())
    return run.input_error(
        "--label is required when signing stdin or a digest (the person sees it before they approve)");

  auto ctx = make_context();
  if (auto failed = run.sign_in(*ctx)) return *failed;
  return run.sign(*app_link_new(ctx), o, alg, digest, label);
}

}  // namespace qv::bridge
