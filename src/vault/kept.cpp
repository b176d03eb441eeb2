/*
 * Compares file stamps by position to decide whether a copy in memory still stands, so two sets
 * are comparable only when taken from the same paths in the same order.
 */
#include "vault/kept.hpp"

#include <algorithm>

namespace qv::vault {
namespace {

// A missing file is settled: nothing can be rewritten in place there.
bool settled(const std::optional<files::FileStamp>& stamp) { return !stamp || files::stamp_settled(*stamp); }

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
  // The flag is that of the older set, whose copy is being judged; the one in `now` plays no part.
  if (written_here_) return true;
  for (const auto& stamp : stamps_)
    if (!settled(stamp)) return false;
  return true;
}

bool KeptStamps::same_from(std::size_t first, const KeptStamps& other) const {
  // Equal sizes keep std::equal inside the other vector. A `first` equal to the size leaves
  // nothing to compare and answers true.
  if (stamps_.size() != other.stamps_.size() || first > stamps_.size()) return false;
  return std::equal(stamps_.begin() + static_cast<std::ptrdiff_t>(first), stamps_.end(),
                    other.stamps_.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace qv::vault
