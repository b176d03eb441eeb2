#include "app/vidor_lock.hpp"

#include <system_error>

namespace qv::app {

void emit_vidor_lock(Events& events, std::string_view reason) { events.emit(vidor_lock_event, std::string(reason)); }

AppResult<std::filesystem::path> open_files_dir(const platform::Folders& folders) {
  auto dirs = folders.open_files_dirs();
  if (dirs.empty()) return err(AppError::message(platform::unknown_path_text));
  return dirs.front();
}

void clear_open_files(const platform::Folders& folders) {
  // Both places that may hold copies: the runtime folder and, where there
  // is none, the cache folder. remove_all does not follow symbolic links.
  for (const auto& dir : folders.open_files_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      // A file that is still in use: take what can be taken.
      std::error_code walk;
      for (auto it = std::filesystem::directory_iterator(dir, walk); !walk && it != std::filesystem::directory_iterator();
           it.increment(walk)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
      }
      std::error_code ignored;
      std::filesystem::remove(dir, ignored);
    }
  }
}

void listen_vidor_lock_files(Events& events, const platform::Folders& folders) {
  events.listen(vidor_lock_event, [&folders](const Events::Json&) { clear_open_files(folders); });
}

}  // namespace qv::app
