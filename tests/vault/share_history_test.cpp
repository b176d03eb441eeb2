/*
 * Exercises a local history of share events from the cleaning of single events up to the commands
 * that keep it on disk. A page of events is cleaned row by row, merged into a store ordered by
 * time and then id, capped, and written as text that two readers must agree on: a strict one for
 * the writer's own bytes and a general JSON one. The command tests go through the rig's registry
 * and check the files as well as the answers, because refused or unchanged calls must leave the
 * disk alone. The tests build on one another in that order, so a failure near the top often
 * explains those below.
 */
#include "vault/share_history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"
#include "support/history_kinds.hpp"
#include "support/vault_rig.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using nlohmann::json;
using test::read_file;
using test::VaultRig;

// Members in `extra` replace the defaults of the same name, which is how a test gives an event
// another scope. `at` is mostly a single digit here, enough to set the order.
json event(const std::string& id, const std::string& at, json extra = json::object()) {
  json e = {{"id", id}, {"event", "shared"}, {"at", at}};
  e.update(extra);
  return e;
}

// The defaults form a call that is accepted, so a test overrides just the argument it is about.
json apply_args(const json& page, const std::string& scope = "personal",
                const json& scopes = json::array({"personal", "org:acme"}), const std::string& owner = "u-1") {
  return {{"ownerUserId", owner}, {"scopes", scopes}, {"scope", scope}, {"page", page}};
}

// The answer's text as it leaves for the page, in its own key order.
std::string written_answer(VaultRig& rig, std::string_view command, const json& args = json::object()) {
  // Remains as the result if the callback is never run. The callback writes to this local by
  // reference, so the command has to answer before invoke returns.
  std::string out = "no answer";
  rig.registry.invoke(command, args, [&](ipc::Outcome outcome) { out = outcome ? outcome->dump() : outcome.error().text; });
  return out;
}

// Ids in stored order, oldest first; the list command answers the other way round.
std::vector<std::string> ids_of(const HistoryStore& store) {
  std::vector<std::string> out;
  for (const auto& row : store.events) out.push_back(row.id);
  return out;
}

TEST(ShareHistoryClean, KeepsOnlyTheListedMembersInTheirBounds) {
  // Overlong values are treated in two ways: an item_id of 201 bytes is dropped whole, since a cut
  // id would name something else, while a field text of 400 bytes is cut to 320. Control
  // characters are taken out of `at`, names and field texts, so "a\nb" becomes "ab". Members of
  // the wrong type, such as the number 7 for parent_share_id or -1 for grants_ended, vanish
  // without costing the row.
  const json element = {
      {"id", "e1"},
      {"event", "used"},
      {"at", "2026-03-05T09:07:00Z\x01"},
      {"scope", "personal"},
      {"item_id", std::string(201, 'i')},
      {"share_id", "s1"},
      {"parent_share_id", 7},
      {"actor", {{"user_id", "u-2"}, {"display_name", "A\x07na"}, {"email", 3}, {"extra", "x"}}},
      {"recipient", "not a person"},
      {"conditions", {{"expires", "2027"}}},
      {"fields", {"a\nb", 5, std::string(400, 'f')}},
      {"channel", "browser_fill"},
      {"grants_ended", -1},
      {"secret", "dropped"}};
  const auto row = clean_share_event(element, "personal");
  ASSERT_TRUE(row);
  // Parsing both sides into the key-sorting json type makes this a comparison of content alone;
  // the order is checked separately below.
  EXPECT_EQ(json::parse(share_row_json(*row).dump()),
            json::parse(R"({"id":"e1","scope":"personal","event":"used","at":"2026-03-05T09:07:00Z",
              "share_id":"s1","actor":{"user_id":"u-2","display_name":"Ana"},"conditions":{"expires":"2027"},
              "fields":["ab",")" + std::string(320, 'f') + R"("],"channel":"browser_fill"})"));
  // The written order is the row's own, whatever order the page used.
  EXPECT_EQ(share_row_json(*row).dump().substr(0, 40), R"({"id":"e1","scope":"personal","event":"u)");

  struct Case {
    const char* name;
    json element;
  };
  // These faults cost the whole row, because id, kind, time and scope are what the merge relies
  // on. An `at` made only of control characters is refused because nothing is left after they are
  // removed.
  const std::vector<Case> refused = {
      {"not an object", json::array({1})},
      {"no id", {{"event", "shared"}, {"at", "t"}}},
      {"an id over 200 bytes", event(std::string(201, 'x'), "t")},
      {"an unknown kind", {{"id", "e"}, {"event", "liked"}, {"at", "t"}}},
      {"an at over 64 bytes", event("e", std::string(65, '1'))},
      {"an at of control characters only", event("e", "\x01\x02")},
      {"another scope", event("e", "t", {{"scope", "org:acme"}})},
      {"a scope of another type", event("e", "t", {{"scope", 1}})},
  };
  for (const auto& c : refused) EXPECT_FALSE(clean_share_event(c.element, "personal")) << c.name;
  // A null scope counts as absent, and the row takes the scope of the page.
  EXPECT_TRUE(clean_share_event(event("e", "t", {{"scope", nullptr}}), "personal"));
}

TEST(ShareHistoryClean, ScopeRule) {
  // The bound is 200 bytes with the prefix included: "org:" plus 196 characters is accepted and
  // plus 197 is not. Letters outside ASCII are refused, and the case of "personal" matters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"personal", true},      {"org:a", true},         {"org:" + std::string(196, 'Z'), true},
      {"org:a.b_c-9", true},   {"org:", false},         {"org:" + std::string(197, 'a'), false},
      {"org:a b", false},      {"org:é", false},        {"Personal", false},
      {"", false},             {"team:a", false},
  };
  for (const auto& [scope, valid] : cases) EXPECT_EQ(scope_is_valid(scope), valid) << scope;
}

TEST(ShareHistoryApply, MergeTable) {
  HistoryStore store;
  const std::vector<std::string> scopes = {"personal", "org:acme"};
  auto page_of = [](std::vector<json> events) {
    SharePage page;
    page.events = std::move(events);
    return page;
  };

  // Rows a and b share the time "2", so their ids decide and the order is c, a, b. The bare string
  // is counted as skipped and does not spoil the rest of the page.
  auto first = apply_share_page(store, "u-1", scopes, "personal",
                                page_of({event("b", "2"), event("a", "2"), event("c", "1"), json("junk")}));
  EXPECT_EQ((std::array<std::uint64_t, 4>{first.added, first.updated, first.removed, first.skipped}),
            (std::array<std::uint64_t, 4>{3, 0, 0, 1}));
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(store.owner_user_id, "u-1");

  // The same page again changes nothing; one changed row is an update.
  EXPECT_FALSE(apply_share_page(store, "u-1", scopes, "personal", page_of({event("a", "2")})).changed);
  // The new time "3" moves row a from the middle to the end, so an update has to reposition the
  // row and not just overwrite it. Rows b and c are not on the page and stay.
  const auto updated =
      apply_share_page(store, "u-1", scopes, "personal", page_of({event("a", "3", {{"reason", "x"}})}));
  EXPECT_EQ(updated.updated, 1u);
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"c", "b", "a"}));

  // Tombstones drop rows of any scope and keep a tombstoned event of the
  // same page out without counting it.
  apply_share_page(store, "u-1", scopes, "org:acme", page_of({event("o1", "0")}));
  SharePage tomb = page_of({event("b", "9"), event("d", "9")});
  // The number 5 and the id of 201 bytes are passed over, so only o1 and b count as removed. Event
  // b on this page is neither added nor updated, which leaves d as the one addition.
  tomb.tombstones = {"o1", "b", 5, std::string(201, 'x')};
  const auto tombed = apply_share_page(store, "u-1", scopes, "personal", tomb);
  EXPECT_EQ((std::array<std::uint64_t, 3>{tombed.added, tombed.updated, tombed.removed}),
            (std::array<std::uint64_t, 3>{1, 0, 2}));
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"c", "a", "d"}));

  // A scope that leaves the list takes its rows and cursor with it.
  apply_share_page(store, "u-1", scopes, "org:acme", page_of({event("o2", "5")}));
  // The page gave no position, yet its scope has an entry. Checking it here makes sure that the
  // later absence is due to the pruning.
  ASSERT_TRUE(store.cursors.contains("org:acme"));
  const auto pruned = apply_share_page(store, "u-1", {"personal"}, "personal", page_of({}));
  // The one row is o2; o1 already went with the tombstones.
  EXPECT_EQ(pruned.removed, 1u);
  EXPECT_TRUE(pruned.changed);
  EXPECT_FALSE(store.cursors.contains("org:acme"));

  // A reset drops the scope and applies nothing of its page.
  SharePage reset = page_of({event("z", "1")});
  reset.reset = true;
  reset.next = "n";
  const auto was_reset = apply_share_page(store, "u-1", {"personal"}, "personal", reset);
  EXPECT_TRUE(was_reset.reset);
  // The three are c, a and d. Event z is not added and "n" does not become a cursor, so nothing of
  // the scope is left to resume from.
  EXPECT_EQ(was_reset.removed, 3u);
  EXPECT_EQ(was_reset.total, 0u);
  EXPECT_FALSE(store.cursors.contains("personal"));

  // Another owner empties the store.
  apply_share_page(store, "u-1", {"personal"}, "personal", page_of({event("p", "1")}));
  const auto switched = apply_share_page(store, "u-2", {"personal"}, "personal", page_of({}));
  // Row p belonged to the first owner. It is counted as removed even though the page itself is
  // empty.
  EXPECT_EQ(switched.removed, 1u);
  EXPECT_EQ(store.owner_user_id, "u-2");
  EXPECT_TRUE(store.events.empty());
}

// A page's new rows land where their time puts them, against stored rows in
// order and against the rows of a file that was not written in order.
TEST(ShareHistoryApply, NewRowsTakeTheirPlaceByTimeThenId) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored, page;  // id, at
    std::vector<std::string> ids;
  };
  // In "between", the new c and the stored d both have the time "4", so c goes before d by id. In
  // "stored out of order" the old rows d and a have to change places as well, so inserting the new
  // rows at the right spot is not enough.
  const std::vector<Case> cases = {
      {"newer", {{"a", "1"}, {"b", "2"}}, {{"d", "4"}, {"c", "3"}}, {"a", "b", "c", "d"}},
      {"older", {{"c", "3"}, {"d", "4"}}, {{"b", "2"}, {"a", "1"}}, {"a", "b", "c", "d"}},
      {"between", {{"a", "1"}, {"d", "4"}, {"f", "6"}}, {{"e", "5"}, {"b", "2"}, {"c", "4"}},
       {"a", "b", "c", "d", "e", "f"}},
      {"at the same time, by id", {{"a", "1"}, {"c", "1"}}, {{"b", "1"}, {"0", "1"}}, {"0", "a", "b", "c"}},
      {"stored out of order", {{"d", "4"}, {"a", "1"}}, {{"e", "5"}, {"b", "2"}}, {"a", "b", "d", "e"}},
  };
  for (const auto& c : cases) {
    HistoryStore store;
    // Matches the owner in the call below; a different one would empty the store before the merge.
    store.owner_user_id = "u";
    // Pushed straight into the store, past the merge, so the rows keep the order of the case even
    // where it is wrong.
    for (const auto& [id, at] : c.stored) store.events.push_back(*clean_share_event(event(id, at), "personal"));
    SharePage page;
    for (const auto& [id, at] : c.page) page.events.push_back(event(id, at));
    apply_share_page(store, "u", {"personal"}, "personal", page);
    EXPECT_EQ(ids_of(store), c.ids) << c.name;
  }
}

TEST(ShareHistoryApply, CursorsTakeOnlyPositionsInBounds) {
  HistoryStore store;
  SharePage page;
  page.next = "a1";
  apply_share_page(store, "u", {"personal"}, "personal", page);
  EXPECT_EQ(store.cursors.at("personal"), (ShareCursor{"a1", std::nullopt}));
  // One byte over the bound, so the old "a1" stays. The tombstone position beside it is still
  // taken: the two are judged separately, and the second alone makes the store changed.
  page.next = std::string(2049, 'n');
  page.tombstones_next = "t1";
  EXPECT_TRUE(apply_share_page(store, "u", {"personal"}, "personal", page).changed);
  EXPECT_EQ(store.cursors.at("personal"), (ShareCursor{"a1", "t1"}));
  // An empty position does not erase the one held, and "t1" is there already, so the call changes
  // nothing.
  page.next = "";
  EXPECT_FALSE(apply_share_page(store, "u", {"personal"}, "personal", page).changed);
}

TEST(ShareHistoryApply, KeepsTheNewest50000Rows) {
  for (const std::size_t before : {49'999u, 50'000u, 50'001u}) {
    HistoryStore store;
    store.owner_user_id = "u";
    // `before` rows can only come from pages, which the cap trims too: the
    // 50,001st is appended with the page below.
    const std::size_t stored = std::min<std::size_t>(before, max_history_rows);
    for (std::size_t i = 0; i < stored; ++i) {
      ShareRow row;
      // Starting at 100,000 gives the numbers one width, so their order as text is their order as
      // numbers. The same holds for the times below, which all sort before the page's "2030" and
      // "2031".
      row.id = "r" + std::to_string(100'000 + i);
      row.scope = "personal";
      row.event = "shared";
      row.at = "2020-" + std::to_string(100'000 + i);
      store.events.push_back(row);
    }
    SharePage page;
    for (std::size_t i = stored; i < before; ++i) page.events.push_back(event("late" + std::to_string(i), "2030"));
    page.events.push_back(event("newest", "2031"));
    const auto counts = apply_share_page(store, "u", {"personal"}, "personal", page);
    // With 49,999 rows before, the total is exactly 50,000 and nothing goes. With 50,000 one row
    // goes and the oldest left is r100001; with 50,001 two go and it is r100002. The removed count
    // includes rows lost to the cap.
    const std::size_t after = before + 1;
    EXPECT_EQ(counts.total, std::min(after, max_history_rows)) << before;
    EXPECT_EQ(counts.removed, after > max_history_rows ? after - max_history_rows : 0) << before;
    EXPECT_EQ(store.events.back().id, "newest");
    EXPECT_EQ(store.events.front().id, "r" + std::to_string(100'000 + (after - std::min(after, max_history_rows))))
        << before;
  }
}

TEST(ShareHistoryStore, RoundTripsAndRefusesWhatIsNotOne) {
  HistoryStore store;
  // The conditions hold 1.5 and 1e300 so that the round trip covers fractions and large exponents
  // as well as plain text.
  apply_share_page(store, "u", {"personal"}, "personal",
                   SharePage{{event("a", "1", {{"conditions", {{"n", 1.5}, {"big", 1e300}}}, {"item_id", "i"}})},
                             "n1", {}, std::nullopt, false});
  const auto text = history_store_text(store);
  EXPECT_TRUE(text.starts_with(R"({"owner_user_id":"u","cursors":{"personal":{"after":"n1"}},"events":[{"id":"a",)")) << text;
  const auto back = parse_history_store(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store);
  // Writing the parsed store again must give the same bytes, not just an equal store.
  EXPECT_EQ(history_store_text(*back), text);
  EXPECT_EQ(history_store_text(HistoryStore{}), R"({"owner_user_id":null,"cursors":{},"events":[]})");
  // Missing members count as empty and unknown ones are ignored, unlike known members of the wrong
  // type below.
  EXPECT_TRUE(parse_history_store(R"({"cursors":{},"other":1})"));

  // A single bad row, a repeated id or a repeated member refuses the whole text. This is stricter
  // than a page, where a bad event is merely skipped, because a file that was read in part would
  // lose the rest at the next write.
  for (const char* bad : {R"({"owner_user_id":1})", R"({"events":{}})", R"({"cursors":{"team":{}}})",
                          R"({"events":[]} x)", R"({"events":[],"events":[]})",
                          R"({"events":[{"id":"a","scope":"personal","event":"shared","at":"1"},)"
                          R"({"id":"a","scope":"personal","event":"shared","at":"2"}]})",
                          R"({"events":[{"id":"a","scope":"nope","event":"shared","at":"1"}]})"})
    EXPECT_FALSE(parse_history_store(bad)) << bad;
}

TEST(ShareHistoryStore, ARowIsWrittenAsItsJson) {
  // The full row mixes quotes, backslashes, a tab and non-ASCII letters with nested conditions
  // whose keys are given out of order, so both escaping and key order are put to the test.
  const std::vector<json> elements = {
      event("minimal", "1"),
      event("full", "2026-12-01T10:00:00Z",
            {{"item_id", "i"}, {"share_id", "s"}, {"parent_share_id", "p"},
             {"actor", {{"user_id", "u"}, {"display_name", "Mara \"M\" Lind"}, {"email", "m@example.com"}}},
             {"recipient", {{"email", "j\\b@example.com"}}},
             {"conditions", {{"z", {1, 2.5, nullptr}}, {"a", {{"deep", "\u00e9"}}}}},
             {"fields", {"password", "K\xC3\xB6nig"}}, {"channel", "c"}, {"reason", "line\tbreak"}, {"by", "b"},
             {"device_kind", "desktop"}, {"grants_ended", 0}}),
      event("people with nothing", "3", {{"actor", json::object()}, {"fields", json::array()}}),
  };
  for (const auto& element : elements) {
    const auto row = clean_share_event(element, "org:acme");
    ASSERT_TRUE(row) << element.dump();
    // Both ways of writing a row must give identical bytes, so a change to member order, escaping
    // or number format in one has to be matched in the other.
    EXPECT_EQ(share_row_text(*row), ::qv::json::dump_compact(share_row_json(*row))) << element.dump();
  }
}

// Rows with every member, texts that need escapes, and two scopes'
// cursors, as the store keeps them.
HistoryStore store_with_every_member() {
  const std::vector<std::string> scopes = {"personal", "org:acme"};
  HistoryStore store;
  SharePage page;
  // Later tests look for exact pieces of the text made from these rows, such as the minimal row
  // and the conditions, so a change here has to be carried over to them. The line feed in the
  // first id is kept and escaped, whereas names lose their control characters.
  page.events = {
      event("full \"1\"\n", "2026-12-01T10:00:00Z",
            {{"item_id", "i\\1"}, {"share_id", "s"}, {"parent_share_id", "p"},
             {"actor", {{"user_id", "u"}, {"display_name", "Mara \"M\" K\xC3\xB6nig"}, {"email", "m@example.com"}}},
             {"recipient", {{"email", "j@example.com"}}},
             {"conditions", {{"z", {1, -2, 2.5, 1e300, nullptr, true}}, {"a", {{"deep", "\x1f\u00e9"}}}, {"empty", json::object()}}},
             {"fields", {"password", "url"}}, {"channel", "c"}, {"reason", "r"}, {"by", "b"},
             {"device_kind", "desktop"}, {"grants_ended", 7}}),
      event("minimal", "1"),
      event("people with nothing", "3", {{"actor", json::object()}, {"fields", json::array()}}),
  };
  page.next = "n\x01";
  page.tombstones_next = "t";
  apply_share_page(store, "u-1", scopes, "personal", page);
  // Passes both scopes again; leaving "personal" out of the list would remove the rows just added.
  apply_share_page(store, "u-1", scopes, "org:acme", SharePage{{event("o", "2")}, "o1", {}, std::nullopt, false});
  return store;
}

TEST(ShareHistoryWrittenForm, ReadsTheWritersTextIntoTheSameStore) {
  // The empty store is included because its null owner and empty containers take a different shape
  // in the text.
  for (const auto& store : {store_with_every_member(), HistoryStore{}}) {
    const auto text = history_store_text(store);
    const auto written = read_written_history_store(text);
    const auto general = read_history_store_json(text);
    ASSERT_TRUE(written) << text;
    ASSERT_TRUE(general);
    EXPECT_TRUE(qv::testing::same_history_store(*written, store)) << text;
    EXPECT_TRUE(qv::testing::same_history_store(*written, *general)) << text;
  }
}

// Texts near the written form: the written-form reader reads only the
// writer's own bytes and rows the cleaning keeps as they are; everything
// else goes to the JSON reader, whose answer stands.
TEST(ShareHistoryWrittenForm, AgreesWithTheJsonReaderOnNearTexts) {
  const auto text = history_store_text(store_with_every_member());
  const std::string minimal = R"({"id":"minimal","scope":"personal","event":"shared","at":"1"})";
  const std::string conditions = R"("conditions":{"a":{"deep":"\u001fé"},"empty":{},"z":[1,-2,2.5,1e+300,null,true]})";
  // Checked first because many cases below are made by replacing these pieces; if the written form
  // changes, this stops the test with the full text shown.
  ASSERT_NE(text.find(minimal), std::string::npos) << text;
  ASSERT_NE(text.find(conditions), std::string::npos) << text;
  // Replaces the first occurrence only. A piece that is not found fails the test, so a case cannot
  // pass on an unaltered text.
  const auto with = [&](std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? std::string() : std::string(text).replace(at, from.size(), to);
  };
  // Gives brackets inside brackets: nested(3) is [[[]]]. Where the cases use it, four levels are
  // already open (store, events, row, conditions), so nested(124) reaches a depth of 128, which is
  // read, and nested(125) reaches 129, which is refused.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto fields = [](int n) {
    std::string out = R"("f")";
    for (int i = 1; i < n; ++i) out += R"(,"f")";
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    // Whether the strict reader takes the text; `a_store` is whether the general reader does, and
    // with it the parse as a whole.
    bool written_form;
    bool a_store;
  };
  // A case may be false and true, when the text is valid but not what the writer would have
  // produced or not what the cleaning would keep, but never true and false: the strict reader must
  // not accept what the JSON reader refuses. The bounds are tried from both sides where that
  // matters, as with 64 fields, which stay as they are, and 65, which the cleaning shortens.
  const std::vector<Case> cases = {
      {"the writer's text", text, true, true},
      {"members in another order", with(minimal, R"({"scope":"personal","id":"minimal","event":"shared","at":"1"})"),
       false, true},
      {"white space in a row", with(minimal, R"({"id": "minimal","scope":"personal","event":"shared","at":"1"})"),
       false, true},
      {"white space after the store", text + "\n", false, true},
      {"a member the store does not keep", with(R"("at":"1"})", R"("at":"1","extra":[1]})"), false, true},
      {"an escape the writer does not use", with(R"("id":"minimal")", R"("id":"min\u0069mal")"), false, true},
      {"an escaped slash", with(R"("id":"minimal")", R"("id":"min\/imal")"), false, true},
      {"a control character in upper-case hex", with(R"(\u001f)", R"(\u001F)"), false, true},
      {"a line feed in hex", with(R"(\"1\"\n")", R"(\"1\"\u000a")"), false, true},
      {"invalid UTF-8", with(R"("id":"minimal")", "\"id\":\"min\xFFmal\""), false, false},
      {"a raw control character", with(R"("id":"minimal")", "\"id\":\"min\x01mal\""), false, false},
      {"a name the cleaning changes", with(R"("display_name":"Mara)", R"("display_name":"\tMara)"), false, true},
      {"a text longer than the cleaning keeps", with(R"("channel":"c")", "\"channel\":\"" + std::string(321, 'c') + "\""),
       false, true},
      {"an at with a control character", with(R"("at":"1")", "\"at\":\"1\x7F\""), false, true},
      {"conditions' keys out of order", with(R"("empty":{},"z":[1,-2,2.5,1e+300,null,true])",
                                             R"("z":[1,-2,2.5,1e+300,null,true],"empty":{})"),
       false, true},
      {"a number in other digits", with("2.5,", "2.50,"), false, true},
      {"an exponent in capitals", with("1e+300", "1E300"), false, true},
      {"a negative zero", with("[1,-2", "[1,-0"), false, true},
      {"conditions longer than the cleaning keeps", with(R"("empty":{})", "\"empty\":\"" + std::string(4100, 'x') + "\""),
       false, true},
      {"conditions as deep as the reader goes", with(R"("empty":{})", "\"empty\":" + nested(124)), true, true},
      {"conditions deeper than the reader goes", with(R"("empty":{})", "\"empty\":" + nested(125)), false, false},
      {"more fields than the cleaning keeps", with(R"("fields":["password","url"])", "\"fields\":[" + fields(65) + "]"),
       false, true},
      {"as many fields as the cleaning keeps", with(R"("fields":["password","url"])", "\"fields\":[" + fields(64) + "]"),
       true, true},
      {"a count as a float", with(R"("grants_ended":7)", R"("grants_ended":7.0)"), false, true},
      {"an empty item id", with(R"("item_id":"i\\1")", R"("item_id":"")"), false, true},
      {"cursors out of order", with(R"({"org:acme":{"after":"o1"},"personal":{"after":"n\u0001","tombstones_after":"t"}})",
                                    R"({"personal":{"after":"n\u0001","tombstones_after":"t"},"org:acme":{"after":"o1"}})"),
       false, true},
      {"an id twice", with(minimal, minimal + "," + minimal), false, false},
      {"a scope the store does not read", with(R"("id":"minimal","scope":"personal")", R"("id":"minimal","scope":"team")"),
       false, false},
      {"text after the store", text + "x", false, false},
      {"a byte-order mark", "\xEF\xBB\xBF" + text, false, false},
      {"a cut text", text.substr(0, text.size() - 2), false, false},
  };
  for (const auto& c : cases) {
    const auto written = read_written_history_store(c.text);
    const auto general = read_history_store_json(c.text);
    const auto chosen = parse_history_store(c.text);
    EXPECT_EQ(written.has_value(), c.written_form) << c.name;
    EXPECT_EQ(general.has_value(), c.a_store) << c.name;
    // Follows the general reader's verdict, so the strict reader can only be a shortcut and never
    // changes what counts as a store.
    ASSERT_EQ(chosen.has_value(), c.a_store) << c.name;
    if (written && general) {
      EXPECT_TRUE(qv::testing::same_history_store(*written, *general)) << c.name;
    }
    // Compared even where the strict reader took the text, so the choice of reader cannot show in
    // the result.
    if (chosen && general) {
      EXPECT_TRUE(qv::testing::same_history_store(*chosen, *general)) << c.name;
    }
  }
}

TEST(ShareHistoryCommands, ApplyStateListClearThroughIpc) {
  VaultRig rig;
  // With no file yet, the state is that of an empty store and not a failure.
  EXPECT_EQ(rig.ok("share_history_state"), json::parse(R"({"owner_user_id":null,"cursors":{},"count":0})"));

  const auto applied = written_answer(rig, "share_history_apply",
                              apply_args({{"events", {event("a", "1", {{"item_id", "i1"}}), event("b", "2"),
                                                      event("c", "3", {{"item_id", "i1"}})}},
                                          {"next", "n1"}}));
  EXPECT_EQ(applied,
            R"({"added":3,"updated":0,"removed":0,"skipped":0,"reset":false,"total":3,"changed":true})");
  EXPECT_EQ(written_answer(rig, "share_history_state"),
            R"({"owner_user_id":"u-1","cursors":{"personal":{"after":"n1"}},"count":3})");

  // An unchanged page writes nothing at all.
  const auto path = share_history_path(rig.dir.path());
  const auto bytes = read_file(path);
  // Equal bytes alone would not prove that no write took place: writing the same content again
  // changes the modification time, and replacing the file by a rename changes the inode number.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto again = rig.ok("share_history_apply", apply_args({{"events", {event("a", "1", {{"item_id", "i1"}})}}}));
  EXPECT_FALSE(again["changed"].get<bool>());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  struct ListCase {
    const char* name;
    json query;
    std::vector<std::string> ids;
    std::uint64_t total;
    bool more;
  };
  // `total` counts the rows that match the filter before offset and limit are applied, and `more`
  // tells whether matches remain after the ones returned: offset 1 with limit 1 gives b, a total
  // of 3, and a still to come. With the largest offset, adding the limit of 1000 in 64 bits would
  // wrap round to 999, so the sum must not be trusted as an end position.
  const std::vector<ListCase> lists = {
      {"everything, newest first", json::object(), {"c", "b", "a"}, 3, false},
      {"by item", {{"item_id", "i1"}}, {"c", "a"}, 2, false},
      {"by scope", {{"scope", "org:acme"}}, {}, 0, false},
      {"limit 0 counts as 1", {{"limit", 0}}, {"c"}, 3, true},
      {"offset", {{"offset", 1}, {"limit", 1}}, {"b"}, 3, true},
      {"offset past the end", {{"offset", 9}}, {}, 3, false},
      {"the largest offset", {{"offset", UINT64_MAX}, {"limit", 1000}}, {}, 3, false},
      {"nulls are defaults", {{"scope", nullptr}, {"limit", nullptr}}, {"c", "b", "a"}, 3, false},
  };
  for (const auto& c : lists) {
    const auto answer = rig.ok("share_history_list", {{"ownerUserId", "u-1"}, {"query", c.query}});
    std::vector<std::string> ids;
    for (const auto& row : answer["events"]) ids.push_back(row["id"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(answer["total"], c.total) << c.name;
    EXPECT_EQ(answer["more"], c.more) << c.name;
  }
  // Another person's request gets an empty answer and no error, so the stored owner's rows are not
  // shown.
  EXPECT_EQ(written_answer(rig, "share_history_list", {{"ownerUserId", "u-2"}, {"query", json::object()}}),
            R"({"events":[],"total":0,"more":false})");
  // Null stands for the default, but a value of the wrong type or sign is refused and not replaced
  // by one.
  for (const json& query : {json{{"limit", -1}}, json{{"offset", 1.5}}, json{{"scope", 1}}})
    EXPECT_NE(rig.fails("share_history_list", {{"ownerUserId", "u-1"}, {"query", query}}).find("invalid args `query`"),
              std::string::npos);

  EXPECT_EQ(rig.ok("share_history_clear"), json(nullptr));
  EXPECT_EQ(rig.ok("share_history_state"), json::parse(R"({"owner_user_id":null,"cursors":{},"count":0})"));
  // Clearing empties the store but leaves its file in place.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ShareHistoryCommands, AFileReplacedBehindTheCommandsIsReadAgain) {
  VaultRig rig;
  const auto path = share_history_path(rig.dir.path());
  const auto list_ids = [&] {
    const auto answer = rig.ok("share_history_list", {{"ownerUserId", "u-1"}, {"query", json::object()}});
    std::vector<std::string> ids;
    for (const auto& row : answer["events"]) ids.push_back(row["id"]);
    return ids;
  };
  rig.ok("share_history_apply", apply_args({{"events", {event("a", "1")}}}));
  // Kept as it is on disk, so it can be put back later as a complete and readable older file.
  const auto first = read_file(path);
  rig.ok("share_history_apply", apply_args({{"events", {event("b", "2")}}}));
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"b", "a"}));

  // An older copy put back, as a restore would.
  ASSERT_TRUE(files::write_file_atomic(path, std::string_view(first)));
  // The commands have already answered from the newer content, so this fails if they go on using
  // what they read before without noticing the replacement.
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(rig.ok("share_history_state")["count"], 1);
  // The next page merges into what the file holds now.
  rig.ok("share_history_apply", apply_args({{"events", {event("c", "3")}}}));
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"c", "a"}));

  // A file that disappears counts as an empty history, even after its rows have been listed.
  std::filesystem::remove(path);
  EXPECT_EQ(list_ids(), std::vector<std::string>{});
}

TEST(ShareHistoryCommands, RefusedCallsMakeNothing) {
  VaultRig rig;
  const json ok_page = json::object();
  struct Case {
    const char* name;
    json args;
    std::string failure;
  };
  // The oversized inputs isolate the count: the 501 scopes are all valid, and the 1,001 events are
  // plain numbers that a smaller page would merely skip. The size is therefore judged before the
  // elements are looked at.
  const std::vector<Case> cases = {
      {"no owner", apply_args(ok_page, "personal", json::array({"personal"}), ""),
       "No person to keep this share history for."},
      {"a bad scope in the list", apply_args(ok_page, "personal", json::array({"personal", "org:"})),
       "The share history named a scope this computer does not read."},
      {"501 scopes", apply_args(ok_page, "personal", json(std::vector<std::string>(501, "personal"))),
       "The share history named a scope this computer does not read."},
      {"a bad scope", apply_args(ok_page, "org:a b"), "The share history named a scope this computer does not read."},
      {"a scope not listed", apply_args(ok_page, "org:other"), "That scope is not one of this person's."},
      {"1,001 events", apply_args({{"events", std::vector<json>(1001, json(1))}}),
       "The share history's page is larger than this computer reads."},
      {"10,001 tombstones", apply_args({{"tombstones", std::vector<json>(10'001, json("t"))}}),
       "The share history's page is larger than this computer reads."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.fails("share_history_apply", c.args), c.failure) << c.name;
    // Checked after each refusal because making the data key is already a lasting effect; the
    // arguments have to be judged before any key or file is created.
    EXPECT_FALSE(std::filesystem::exists(data_key_path(rig.dir.path()))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(share_history_path(rig.dir.path()))) << c.name;
  }
  EXPECT_NE(rig.fails("share_history_apply", apply_args({{"events", "x"}})).find("invalid args `page`"),
            std::string::npos);

  // device-only.vidor without its key: no new key may be made over it.
  test::write_file(device_store_path(rig.dir.path()), "sealed elsewhere");
  EXPECT_EQ(rig.fails("share_history_apply", apply_args(ok_page)),
            "this device's key for its own items is missing, so they cannot be opened");
  EXPECT_FALSE(std::filesystem::exists(data_key_path(rig.dir.path())));
}

TEST(ShareHistoryCommands, AStoreThatDoesNotOpenIsReportedFirstAndKept) {
  VaultRig rig;
  rig.ok("share_history_apply", apply_args({{"events", {event("a", "1")}}}));
  const auto path = share_history_path(rig.dir.path());
  // Valid JSON, but not a sealed history, so it has to fail on opening and must not be taken for
  // an empty store.
  test::write_file(path, "{\"v\":1}");
  const std::string unreadable = "this computer's share history could not be opened";
  // The scope is bad as well, yet the unreadable store is what gets reported: it is opened before
  // the arguments are judged.
  EXPECT_EQ(rig.fails("share_history_apply", apply_args(json::object(), "bad scope")), unreadable);
  EXPECT_EQ(rig.fails("share_history_state"), unreadable);
  // Even clearing is refused, since it would overwrite content that could not be read.
  EXPECT_EQ(rig.fails("share_history_clear"), unreadable);
  EXPECT_EQ(read_file(path), "{\"v\":1}");

  // The file is still damaged at this point, so the message shows that the missing key is noticed
  // before the content is tried.
  std::filesystem::remove(data_key_path(rig.dir.path()));
  EXPECT_EQ(rig.fails("share_history_list", {{"ownerUserId", "u-1"}, {"query", json::object()}}),
            "this computer's key for its share history is missing, so it cannot be opened");
}

}  // namespace
}  // namespace qv::vault
