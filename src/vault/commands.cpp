/*
 * Connects the command names that the page calls to the vault's functions. `handlers` builds the
 * table; an entry reads the arguments it needs by name, passes them on and turns the result into
 * an outcome. Arguments come first: QV_TRY ends a handler at the first one that cannot be read, so
 * the vault function does not run on a partly valid call. The helpers ahead of the table read what
 * a single call on `args` does not give, such as file content, lists of text and the members of
 * nested objects. The handlers share nothing but the services, held by pointer.
 */
#include "vault/commands.hpp"

#include "common/json.hpp"

#include "vault/cache.hpp"
#include "vault/clipboard_copy.hpp"
#include "vault/device_key.hpp"
#include "vault/file_commands.hpp"
#include "vault/hello.hpp"
#include "vault/local_items.hpp"
#include "vault/open_copies.hpp"
#include "vault/picked.hpp"
#include "vault/share_history.hpp"

namespace qv::vault {

namespace {

// Records that have an order of their own answer in it (ordered JSON); the
// rest go out as they are.
template <class J>
ipc::Outcome answer(AppResult<J> result) {
  // Vault functions fail with an AppError, which is turned here into the form that goes back to
  // the page. Handlers that return a vault result through `answer` need no error handling of their
  // own for it.
  if (!result) return err(ipc::to_invoke_error(result.error()));
  return ipc::Json(std::move(*result));
}

// A file's content, read in place (it can be tens of megabytes): its base64
// text, or the bytes themselves when the page sent them apart.
Result<FileArgument, ipc::Failure> content_argument(const ipc::Args& args) {
  // A reference, not a copy: the views returned below point into the JSON that `args` holds. They
  // are good only as long as `args` is, so a handler must finish with the content before it
  // returns and must not store it.
  const auto& raw = args.raw();
  if (raw.is_object())
    if (const auto it = raw.find("content"); it != raw.end()) {
      if (it->is_string()) return FileArgument(std::string_view(it->get_ref<const std::string&>()));
      if (json::is_bytes(*it)) return FileArgument(ByteView(it->get_binary()));
    }
  // Here `content` is missing or is neither text nor bytes, so asking for it as text fails too,
  // and that error is the answer.
  return err(args.text("content").error());
}

// Succeeds only when each element is text. `["a", 3]` is refused as a whole, with the error placed
// under the argument's name, and no partial list gets out. An empty list is valid and comes back
// empty.
Result<std::vector<std::string>, ipc::Failure> text_list(const ipc::Args& args, std::string_view key) {
  const auto list = QV_TRY(args.array(key));
  std::vector<std::string> out;
  for (const auto& element : list) {
    const auto* text = json::as_string(element);
    if (text == nullptr) return err(args.invalid(key, json::invalid_type(element, "a string")));
    out.push_back(*text);
  }
  return out;
}

// `page` and `query` are read member by member: a missing or null member is
// its default, one of another kind is the argument's error.
Result<std::optional<std::string>, ipc::Failure> member_text(const ipc::Args& args, std::string_view key,
                                                             const nlohmann::json& object, std::string_view member) {
  // `key` is the argument the error is reported for and `member` the field inside it: a number in
  // `next` of `page` gives an error on `page` whose detail starts with "next: ". A missing member
  // comes back as an empty optional, which differs from an empty text that was sent.
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (const auto* text = json::as_string(*it)) return std::optional<std::string>(*text);
  return err(args.invalid(key, std::string(member) + ": " + json::invalid_type(*it, "a string")));
}

Result<std::vector<nlohmann::json>, ipc::Failure> member_list(const ipc::Args& args, std::string_view key,
                                                             const nlohmann::json& object, std::string_view member) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::vector<nlohmann::json>();
  // Only the list itself is checked. Its elements are copied as they are, whatever their kind, so
  // code that uses them has to check their shape.
  if (!it->is_array()) return err(args.invalid(key, std::string(member) + ": " + json::invalid_type(*it, "a sequence")));
  return it->get<std::vector<nlohmann::json>>();
}

Result<std::optional<std::uint64_t>, ipc::Failure> member_u64(const ipc::Args& args, std::string_view key,
                                                              const nlohmann::json& object, std::string_view member) {
  // The default is left to the caller: missing and null both give an empty optional, so a 0 that
  // was really sent can be told apart from no value.
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (const auto n = json::as_u64(*it)) return std::optional<std::uint64_t>(*n);
  return err(args.invalid(key, std::string(member) + ": " + json::u64_detail(*it)));
}

Result<SharePage, ipc::Failure> share_page(const ipc::Args& args) {
  // An empty object is a valid page, with no events, no tombstones and neither `next` text.
  // Members are read in turn and the first bad one ends the reading, so an error names one member
  // at a time.
  const auto object = QV_TRY(args.object("page"));
  SharePage page;
  page.events = QV_TRY(member_list(args, "page", object, "events"));
  page.next = QV_TRY(member_text(args, "page", object, "next"));
  page.tombstones = QV_TRY(member_list(args, "page", object, "tombstones"));
  page.tombstones_next = QV_TRY(member_text(args, "page", object, "tombstones_next"));
  // Read by hand rather than through a helper. When `reset` is missing or null the field keeps the
  // value that SharePage gives it.
  if (const auto it = object.find("reset"); it != object.end() && !it->is_null()) {
    const auto flag = json::as_bool(*it);
    if (!flag) return err(args.invalid("page", "reset: " + json::invalid_type(*it, "a boolean")));
    page.reset = *flag;
  }
  return page;
}

Result<ListQuery, ipc::Failure> list_query(const ipc::Args& args) {
  const auto object = QV_TRY(args.object("query"));
  ListQuery query;
  query.scope = QV_TRY(member_text(args, "query", object, "scope"));
  query.item_id = QV_TRY(member_text(args, "query", object, "item_id"));
  // `value_or` fills in only for a missing or null member. `{}` therefore reads as offset 0 and
  // limit 200, while a limit of 0 that was sent stays 0. Numbers are passed on without a range
  // check here.
  query.offset = QV_TRY(member_u64(args, "query", object, "offset")).value_or(0);
  query.limit = QV_TRY(member_u64(args, "query", object, "limit")).value_or(200);
  return query;
}

}  // namespace

ipc::Handlers handlers(VaultServices& services) {
  // The lambdas copy this pointer, so they do not depend on this function's locals once it has
  // returned. The services themselves are not copied and must outlive the table and any call still
  // running.
  VaultServices* s = &services;
  return {
      ipc::handler("device_key_create", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(device_key_create(*s)); }),
      ipc::handler("device_key_commit", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(device_key_commit(*s)); }),
      ipc::handler("device_key_forget", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(device_key_forget(*s)); }),
      ipc::handler("device_key_sign", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto message = QV_TRY(args.text("message"));
                     return answer(device_key_sign(*s, message));
                   }),
      ipc::handler("local_items_list", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(local_items_list(*s)); }),
      ipc::handler("local_item_save", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     // Read in two steps: `value` takes the argument as plain JSON and
                     // parse_item_input checks its shape. The parser's error does not name the
                     // argument, so it is tied to `item` here by hand, where QV_TRY would pass it
                     // on as it is.
                     const auto item = QV_TRY(args.value("item"));
                     auto input = parse_item_input(item);
                     if (!input) return err(args.invalid("item", input.error()));
                     return answer(local_item_save(*s, *input));
                   }),
      ipc::handler("local_item_reveal", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     // Only the kind of the arguments is checked here. An id or field that names
                     // nothing goes through and is left to the vault function.
                     const auto id = QV_TRY(args.text("id"));
                     const auto field = QV_TRY(args.text("field"));
                     return answer(local_item_reveal(*s, id, field));
                   }),
      ipc::handler("local_item_open", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto id = QV_TRY(args.text("id"));
                     return answer(local_item_open(*s, id));
                   }),
      ipc::handler("local_item_delete", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto id = QV_TRY(args.text("id"));
                     return answer(local_item_delete(*s, id));
                   }),
      ipc::handler("local_file_pick", ipc::RunKind::Task, [](const ipc::Args&) { return answer(local_file_pick()); }),
      ipc::handler("local_file_take", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto token = QV_TRY(args.text("token"));
                     // The page has to send this limit; there is no default as there is for
                     // `limit` in a list query.
                     const auto max_bytes = QV_TRY(args.u64("maxBytes"));
                     return answer(local_file_take(*s, token, max_bytes));
                   }),
      ipc::handler("local_file_add", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     // Argument names are in camel case, while the members inside `page` and
                     // `query` use underscores. Both spellings are part of what the page sends, so
                     // changing one here breaks its calls.
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto token = QV_TRY(args.text("token"));
                     return answer(local_file_add(*s, item_id, token));
                   }),
      ipc::handler("local_file_add_bytes", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto name = QV_TRY(args.text("name"));
                     // `content` is a view into `args`, which is still alive while the call below
                     // runs. Handing the work to something that outlasts this lambda would need a
                     // copy of the bytes.
                     const auto content = QV_TRY(content_argument(args));
                     return answer(local_file_add_bytes(*s, item_id, name, content));
                   }),
      ipc::handler("local_file_remove", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto file_id = QV_TRY(args.text("fileId"));
                     return answer(local_file_remove(*s, item_id, file_id));
                   }),
      ipc::handler("local_file_export", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto file_id = QV_TRY(args.text("fileId"));
                     const auto max_bytes = QV_TRY(args.u64("maxBytes"));
                     return answer(local_file_export(*s, item_id, file_id, max_bytes));
                   }),
      ipc::handler("local_file_open", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto file_id = QV_TRY(args.text("fileId"));
                     return answer(local_file_open(*s, item_id, file_id));
                   }),
      ipc::handler("local_open_bytes", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     // Name and content come with the call itself, so unlike `local_file_open` no
                     // ids are read.
                     const auto name = QV_TRY(args.text("name"));
                     const auto content = QV_TRY(content_argument(args));
                     return answer(local_open_bytes(*s, name, content));
                   }),
      ipc::handler("local_files_close", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(local_files_close(*s)); }),
      ipc::handler("local_cache_list", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(local_cache_list(*s)); }),
      ipc::handler("local_cache_put", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     // An empty id is still text and passes here; local_cache_put is what refuses
                     // it, with "No such file."
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto attachment_id = QV_TRY(args.text("attachmentId"));
                     const auto name = QV_TRY(args.text("name"));
                     const auto content = QV_TRY(content_argument(args));
                     return answer(local_cache_put(*s, item_id, attachment_id, name, content));
                   }),
      ipc::handler("local_cache_open", ipc::RunKind::Blocking,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     const auto attachment_id = QV_TRY(args.text("attachmentId"));
                     // The decrypted bytes do not travel back to the page: the copy is opened on
                     // this computer and the answer is null.
                     return answer(local_cache_open(*s, item_id, attachment_id));
                   }),
      ipc::handler("local_cache_evict", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto item_id = QV_TRY(args.text("itemId"));
                     // These are the attachment ids to hold on to, not the ones to drop, so an
                     // empty list evicts the item's every copy. An element of the wrong kind ends
                     // the call before anything is deleted.
                     const auto keep = QV_TRY(text_list(args, "keep"));
                     return answer(local_cache_evict(*s, item_id, keep));
                   }),
      ipc::handler("local_cache_clear", ipc::RunKind::Main,
                   [s](const ipc::Args&) { return answer(local_cache_clear(*s)); }),
      ipc::handler("share_history_state", ipc::RunKind::Main,
                   [s](const ipc::Args&) -> ipc::Outcome {
                     // The share history functions take the protector and the folder instead of
                     // the services, so these handlers ask for the folder on each call and stop
                     // when it cannot be had.
                     const auto dir = QV_TRY(s->app_data_dir());
                     return answer(share_history_state(s->protector, dir));
                   }),
      ipc::handler("share_history_apply", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto owner = QV_TRY(args.text("ownerUserId"));
                     const auto scopes = QV_TRY(text_list(args, "scopes"));
                     const auto scope = QV_TRY(args.text("scope"));
                     // The page is checked in full before the folder is asked for, so a malformed
                     // one changes nothing in the history.
                     const auto page = QV_TRY(share_page(args));
                     const auto dir = QV_TRY(s->app_data_dir());
                     return answer(share_history_apply(s->protector, s->random, dir, owner, scopes, scope, page));
                   }),
      ipc::handler("share_history_list", ipc::RunKind::Main,
                   [s](const ipc::Args& args) -> ipc::Outcome {
                     const auto owner = QV_TRY(args.text("ownerUserId"));
                     const auto query = QV_TRY(list_query(args));
                     const auto dir = QV_TRY(s->app_data_dir());
                     return answer(share_history_list(s->protector, dir, owner, query));
                   }),
      ipc::handler("share_history_clear", ipc::RunKind::Main,
                   [s](const ipc::Args&) -> ipc::Outcome {
                     const auto dir = QV_TRY(s->app_data_dir());
                     // Clearing has no record to answer with, so `answer` is not used: a failure
                     // leaves through QV_TRY and success is written out as null.
                     QV_TRY(share_history_clear(s->protector, s->random, dir));
                     return ipc::Json(nullptr);
                   }),
      ipc::handler("biometric_status", ipc::RunKind::Pool,
                   [](const ipc::Args&) -> ipc::Outcome { return biometric_status(); }),
      ipc::handler("biometric_verify", ipc::RunKind::Pool,
                   [](const ipc::Args& args) -> ipc::Outcome {
                     // The biometric handlers use no services, hence their empty captures.
                     const auto reason = QV_TRY(args.text("reason"));
                     return biometric_verify(reason);
                   }),
      ipc::async_handler("clipboard_copy_secret", ipc::RunKind::Task,
                         [s](const ipc::Args& args, ipc::Reply reply) {
                           // QV_TRY does not fit here, as this handler answers through `reply` and
                           // not by its return value. Failures are therefore sent by hand, and a
                           // new early return must send a reply too, or the caller gets no answer.
                           auto value = args.text("value");
                           if (!value) return reply(err(std::move(value.error())));
                           const auto clear_after = args.u64("clearAfterSeconds");
                           if (!clear_after) return reply(err(clear_after.error()));
                           // The callback may run after this lambda has returned, so it holds its
                           // own copy of `reply`. The answer goes out once the clipboard write has
                           // succeeded or failed; it does not wait for the later clear. The secret
                           // is moved to avoid making one more copy of it.
                           clipboard_copy_secret(*s, std::move(*value), *clear_after, [reply](AppResult<Unit> done) {
                             if (!done) return reply(err(ipc::to_invoke_error(done.error())));
                             reply(nlohmann::json(nullptr));
                           });
                         }),
  };
}

}  // namespace qv::vault
