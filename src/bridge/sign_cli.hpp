// The signing command line (`quorel-sign`, or the `sign` mode): hashes a
// file or standard input (or takes a given digest), has the vault's signing
// key sign it through the remote credential MCP once the person approves,
// and writes the signature. It also lists the signing keys.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge_context.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::bridge {

inline constexpr const char* sign_usage_line =
    "usage: quorel-sign [--list] [--key ITEM] [--alg ALGORITHM] [--label TEXT] [--digest HEX] "
    "[--format base64|hex|der|raw] [--out FILE] [FILE|-]";

// Exit codes of the signing command line (78 comes from the gate before it).
inline constexpr int sign_exit_ok = 0;
inline constexpr int sign_exit_failed = 1;
inline constexpr int sign_exit_usage = 2;

struct SignAlgorithm {
  const char* name;
  std::size_t digest_size;  // bytes of the digest it signs
  bool ecdsa;
};
// The accepted --alg values, in the order the usage error names them.
const std::vector<SignAlgorithm>& sign_algorithms();

struct SignCliOptions {
  bool list = false;
  std::optional<std::string> key, alg, label, digest, out, file;
  std::string format = "base64";
  bool operator==(const SignCliOptions&) const = default;
};

// The options, or the usage error's message.
Result<SignCliOptions, std::string> parse_sign_options(const std::vector<std::string>& args);

// An ECDSA signature's DER form as r‖s, each left-padded to `n` bytes; none
// when it is not exactly a SEQUENCE of two positive INTEGERs that fit.
std::optional<Bytes> ecdsa_der_to_raw(ByteView der, std::size_t n);

struct SignIo {
  // Standard input: bytes read, 0 at its end, or the system error.
  std::function<Result<std::size_t, int>(char* buffer, std::size_t size)> read_input;
  std::ostream& out;
  std::ostream& err;
};

// Runs one invocation; answers the exit code. The context (and with it the
// sign-in) is made only once the arguments and the input are good.
int sign_cli_main(const std::vector<std::string>& args,
                  const std::function<std::shared_ptr<BridgeContext>()>& make_context, SignIo io);

}  // namespace qv::bridge
