/*
 * Turns a use that the judge allowed into the JSON the bridge receives. The operation picks the
 * shape: a sign-in or database query gets the password with what belongs to it, and anything else
 * gets the one named field. A required value that is missing or unreadable ends in an error
 * instead of a partial answer. The lookups at the end return pointers into the caller's own
 * records, so changes made through them land in the store.
 */
#include "agent_channel/released.hpp"

#include "agent_access/matchers.hpp"
#include "agent_channel/totp.hpp"

namespace qv::agent_channel {

using agent_access::judge_outcome;
using agent_access::JudgeOutcome;
using Json = nlohmann::json;

namespace {

// A value counts only as a non-empty JSON string.
const std::string* stored(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The open fields win over the secrets; when neither has a name, the answer simply lacks
// "username".
const std::string* user_name(const vault::LocalItem& item) {
  if (auto* name = stored(item.fields, "username")) return name;
  return stored(item.secrets, "username");
}

JudgeOutcome no_password() { return judge_outcome("field_not_set", "This item holds no password."); }
JudgeOutcome unreadable_key() {
  return judge_outcome("totp_unreadable", "This login's authenticator key cannot be read.");
}

}  // namespace

Result<Json, JudgeOutcome> released_answer(const vault::LocalItem& item, const agent_access::Released& released,
                                           std::uint64_t now) {
  Json answer = Json::object();
  answer["operation"] = released.operation;
  if (released.operation == "browser_sign_in" || released.operation == "db_query") {
    const std::string* password = stored(item.secrets, "password");
    if (!password) return err(no_password());
    answer["password"] = *password;
    if (auto* name = user_name(item)) answer["username"] = *name;
    if (released.operation == "browser_sign_in") {
      // A login without a key is answered without a code, but a key that cannot be read refuses
      // the whole sign-in.
      if (auto* key = stored(item.secrets, "totp")) {
        auto code = totp_code(*key, now);
        if (!code) return err(unreadable_key());
        answer["otp"] = code->code;
        answer["otp_valid_for_seconds"] = code->valid_for;
      }
    } else if (auto address = agent_access::parse_addresses(item.fields)) {
      // When the item's fields give no address, the query's answer still goes out, without host,
      // port and protocol.
      answer["host"] = address->host;
      answer["port"] = address->port;
      answer["protocol"] = address->protocol;
    }
    return answer;
  }
  // run_with_secret: the judge always names the field.
  const std::string field = released.field.value_or("");
  answer["field"] = field;
  // The stored key itself is not handed over, only the code it gives at this moment.
  if (field == "totp") {
    const std::string* key = stored(item.secrets, "totp");
    if (!key) return err(judge_outcome("field_not_set", "This item holds no authenticator key."));
    auto code = totp_code(*key, now);
    if (!code) return err(unreadable_key());
    answer["value"] = code->code;
    return answer;
  }
  // Looks in the secrets alone, so a name found only among the open fields counts as not set.
  const std::string* value = stored(item.secrets, field);
  if (!value) return err(judge_outcome("field_not_set", "This item holds no " + field + "."));
  answer["value"] = *value;
  return answer;
}

// The pointer holds only until the underlying list is changed or reloaded.
agent_access::LocalGrant* find_grant_by_id(std::span<agent_access::LocalGrant> grants, std::string_view id) {
  for (auto& grant : grants)
    if (grant.id == id) return &grant;
  return nullptr;
}

agent_access::Pairing* find_pairing_by_id(std::span<agent_access::Pairing> pairings, std::string_view id) {
  for (auto& pairing : pairings)
    if (pairing.id == id) return &pairing;
  return nullptr;
}

}  // namespace qv::agent_channel
