// share-history.vidor: this computer's cleaned copy of the person's share
// history, sealed under the device data key. The front end hands it the
// server's pages; nothing in a page is trusted, and every count and length
// has a hard limit.
//
// Rows have one written form: members in a fixed order, absent optional
// members left out. A row read back from the file therefore equals the row
// that was written, so a page that brings nothing new changes nothing and
// writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "ipc/app_error.hpp"
#include "ipc/ipc.hpp"
#include "vault/envelope.hpp"

namespace qv::platform {
class DataKeyProtector;
}

namespace qv::vault {

struct SharePerson {
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  bool operator==(const SharePerson&) const = default;
};

struct ShareRow {
  std::string id;
  std::string scope;
  std::string event;
  std::string at;
  std::optional<std::string> item_id;
  std::optional<std::string> share_id;
  std::optional<std::string> parent_share_id;
  std::optional<SharePerson> actor;
  std::optional<SharePerson> recipient;
  std::optional<nlohmann::json> conditions;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::string> channel;
  std::optional<std::string> reason;
  std::optional<std::string> by;
  std::optional<std::string> device_kind;
  std::optional<std::uint64_t> grants_ended;
  bool operator==(const ShareRow&) const = default;
};

struct ShareCursor {
  std::optional<std::string> after;
  std::optional<std::string> tombstones_after;
  bool operator==(const ShareCursor&) const = default;
};

struct HistoryStore {
  std::optional<std::string> owner_user_id;
  // std::string orders by bytes.
  std::map<std::string, ShareCursor> cursors;
  // Ascending by (at, id).
  std::vector<ShareRow> events;
  bool operator==(const HistoryStore&) const = default;
};

inline constexpr std::size_t max_history_rows = 50'000;

// "personal", or "org:" and 1-196 of A-Z a-z 0-9 . _ -
bool scope_is_valid(std::string_view scope);
// The row a page's element makes, or nothing when it is refused.
std::optional<ShareRow> clean_share_event(const nlohmann::json& element, std::string_view page_scope);
// By `at`, then `id`, as bytes.
bool share_row_before(const ShareRow& a, const ShareRow& b);

// The written forms.
ipc::Json share_row_json(const ShareRow& row);
// share_row_json's compact text.
std::string share_row_text(const ShareRow& row);
std::string history_store_text(const HistoryStore& store);
// The store's plaintext, or nothing when it is not one. A stored row is
// read by the rules a page's event is cleaned by, and must come back as it
// was written. Text that history_store_text wrote is read straight into
// rows (read_written_history_store), anything else through a JSON value
// (read_history_store_json); both give the same store.
std::optional<HistoryStore> parse_history_store(std::string_view text);
// Any JSON text, read into a value and its rows cleaned.
std::optional<HistoryStore> read_history_store_json(std::string_view text);
// Only the bytes history_store_text writes, read without a JSON value: a
// store of a first apply after a start has 50,000 rows. Nothing means "not
// read here", never "refused": the text then goes to
// read_history_store_json, whose answer stands. It also answers nothing for
// a row the cleaning would change or refuse, so the rows it does give are
// exactly read_history_store_json's.
std::optional<HistoryStore> read_written_history_store(std::string_view text);

// <app data folder>/share-history.vidor
std::filesystem::path share_history_path(const std::filesystem::path& app_data_dir);

// The process-wide lock of the four commands. Lock order: this lock, then
// device_store_lock().
std::mutex& share_history_lock();

struct OpenedHistory {
  HistoryStore store;
  std::optional<DataKey> key;
  bool file_exists = false;
};
// Never makes a data key; apply makes one itself once its arguments hold.
AppResult<OpenedHistory> open_share_history(platform::DataKeyProtector& protector,
                                            const std::filesystem::path& app_data_dir);
AppResult<Unit> save_share_history(Random& random, const std::filesystem::path& app_data_dir,
                                   const DataKey& key, const HistoryStore& store);

struct SharePage {
  std::vector<nlohmann::json> events;
  std::optional<std::string> next;
  std::vector<nlohmann::json> tombstones;
  std::optional<std::string> tombstones_next;
  bool reset = false;
};

struct ApplyCounts {
  std::uint64_t added = 0, updated = 0, removed = 0, skipped = 0;
  bool reset = false;
  std::uint64_t total = 0;
  bool changed = false;
};

// The merge itself, on a store in memory (the caller checked the
// arguments).
ApplyCounts apply_share_page(HistoryStore& store, const std::string& owner,
                             const std::vector<std::string>& scopes, const std::string& scope,
                             const SharePage& page);

struct ListQuery {
  std::optional<std::string> scope;
  std::optional<std::string> item_id;
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;
};

// The commands' whole runs, under share_history_lock().
AppResult<ipc::Json> share_history_state(platform::DataKeyProtector& protector,
                                         const std::filesystem::path& app_data_dir);
AppResult<ipc::Json> share_history_apply(platform::DataKeyProtector& protector, Random& random,
                                         const std::filesystem::path& app_data_dir, const std::string& owner,
                                         const std::vector<std::string>& scopes, const std::string& scope,
                                         const SharePage& page);
AppResult<ipc::Json> share_history_list(platform::DataKeyProtector& protector,
                                        const std::filesystem::path& app_data_dir, const std::string& owner,
                                        const ListQuery& query);
AppResult<Unit> share_history_clear(platform::DataKeyProtector& protector, Random& random,
                                    const std::filesystem::path& app_data_dir);

}  // namespace qv::vault
