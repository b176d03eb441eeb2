#include "vault/kept.hpp"

#include <algorithm>

#include <time.h>

namespace qv::vault {
namespace {

constexpr std::int64_t settled_ns = 2'000'000'000;

bool settled(const std::optional<files::FileStamp>& stamp) {
  if (!stamp) return true;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return stamp->modified_ns + settled_ns < static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::optional<KeptStamps> KeptStamps::take(std::initializer_list<std::filesystem::path> paths, bool written_here) {
  KeptStamps out;
  out.written_here_ = written_here;
  for (const auto& path : paths) {
    auto stamp = files::file_stamp(path);
    if (!stamp) return std::nullopt;
    out.stamps_.push_back(*stamp);
  }
  return out;
}

bool KeptStamps::still_stands(const KeptStamps& now) const {
  if (stamps_ != now.stamps_) return false;
  if (written_here_) return true;
  for (const auto& stamp : stamps_)
    if (!settled(stamp)) return false;
  return true;
}

bool KeptStamps::same_from(std::size_t first, const KeptStamps& other) const {
  if (stamps_.size() != other.stamps_.size() || first > stamps_.size()) return false;
  return std::equal(stamps_.begin() + static_cast<std::ptrdiff_t>(first), stamps_.end(),
                    other.stamps_.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace qv::vault
