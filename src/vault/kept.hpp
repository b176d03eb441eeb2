// A store kept in memory between commands, for as long as the files it came
// from are the same files. Stores are written only through a temporary file,
// so each write gives a new inode; a file's stamp (device, inode, size,
// modification and change times) therefore tells a rewrite from the copy in
// memory. One case is left: a file rewritten in place within one tick of
// the file system's clock. A stamp whose modification time is less than two
// seconds old is therefore trusted only when this process wrote the file.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include "common/files.hpp"

namespace qv::vault {

class KeptStamps {
 public:
  // The stamps of `paths` (a missing file is one stamp too); nothing when
  // one cannot be taken. Take them before reading, or right after writing
  // with `written_here`.
  static std::optional<KeptStamps> take(std::initializer_list<std::filesystem::path> paths, bool written_here);

  // Whether a copy made when these stamps were taken still stands for the
  // files, whose stamps are now `now`.
  bool still_stands(const KeptStamps& now) const;

  // Whether the files from the `first`-th on carry the same stamps in both:
  // after a write of the first files, that the others did not change.
  bool same_from(std::size_t first, const KeptStamps& other) const;

 private:
  std::vector<std::optional<files::FileStamp>> stamps_;
  bool written_here_ = false;
};

// One kept copy of a store of type T, for one app data folder. The owner
// guards it with the store's own lock.
template <class T>
struct Kept {
  std::filesystem::path dir;
  KeptStamps stamps;
  T value;
};

}  // namespace qv::vault
