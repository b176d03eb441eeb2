// One package check as a process, for timing beside `minisign -V` on the
// same files: package_verify <public key file> <package> <.minisig file>.
// The package is read from disk and checked as the updater checks it.
#include <cstdio>
#include <string>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "platform/minisign.hpp"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 4) {
    std::fprintf(stderr, "usage: package_verify <public key file> <package> <.minisig file>\n");
    return 2;
  }
  auto key_text = files::read_file_bounded(argv[1], 4096);
  auto sig_text = files::read_file_bounded(argv[3], 4096);
  if (!key_text || !sig_text) {
    std::fprintf(stderr, "cannot read the key or the signature\n");
    return 2;
  }
  auto key = platform::minisign::parse_key_file(as_text(*key_text));
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 2;
  }
  auto checked = platform::minisign::verify_file(*key, encoding::base64_encode(*sig_text), argv[2], 256u << 20);
  if (!checked) {
    std::fprintf(stderr, "%s\n", checked.error().c_str());
    return 1;
  }
  return 0;
}
