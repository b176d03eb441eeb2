#include "app/vidor_lock.hpp"

#include "vault/open_copies.hpp"

namespace qv::app {

void emit_vidor_lock(Events& events, std::string_view reason) { events.emit(vidor_lock_event, std::string(reason)); }

AppResult<std::filesystem::path> open_files_dir(const platform::Folders& folders) {
  auto dirs = folders.open_files_dirs();
  if (dirs.empty()) return err(AppError::message(platform::unknown_path_text));
  return dirs.front();
}

void clear_open_files(const platform::Folders& folders) {
  // Both places that may hold copies: the runtime folder and, where there
  // is none, the cache folder; under the lock that opening a copy takes.
  vault::clear_open_files(folders.open_files_dirs());
}

void listen_vidor_lock_files(Events& events, const platform::Folders& folders) {
  events.listen(vidor_lock_event, [&folders](const Events::Json&) { clear_open_files(folders); });
}

}  // namespace qv::app
