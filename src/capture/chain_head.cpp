// The head file is read with a SAX pass rather than a parsed value because a
// parsed value hides two things that make a head invalid: a key written twice
// (the parsed object keeps only one) and a whole number written as 3.0 or 3e0.
#include "capture/chain_head.h"

#include <limits>
#include <set>

#include "common/json.h"
#include "platform/files.h"

namespace velm::capture {
namespace {

class ChainHeadReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<ChainHead> result() const {
    if (kind_ == Kind::Array && index_ != 2) return std::nullopt;
    if (!seq_ || !prev_hash_) return std::nullopt;
    return ChainHead{*seq_, *prev_hash_};
  }

  bool null() override { return value(Value::Other); }
  bool boolean(bool) override { return value(Value::Other); }
  bool number_integer(number_integer_t v) override {
    // Negative numbers arrive here; "-0" is still the integer 0.
    return v == 0 ? integer(0) : value(Value::Other);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= std::numeric_limits<uint32_t>::max() ? integer(static_cast<uint32_t>(v)) : value(Value::Other);
  }
  // A fraction, an exponent or an integer too large for 64 bits.
  bool number_float(number_float_t, const string_t&) override { return value(Value::Other); }
  bool string(string_t& s) override {
    text_ = s;
    return value(Value::String);
  }
  bool binary(binary_t&) override { return value(Value::Other); }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (!keys_.insert(k).second) return false;  // duplicate key
      key_ = k;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { None, Object, Array };
  enum class Value { Integer, String, Other };

  bool integer(uint32_t v) {
    int_ = v;
    return value(Value::Integer);
  }

  bool open(Kind kind) {
    if (depth_ == 0) {
      kind_ = kind;
    } else if (depth_ == 1 && !value(Value::Other)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // One value at the current position; false makes the whole file invalid.
  bool value(Value v) {
    if (depth_ == 0) return false;  // the document is a scalar
    if (depth_ > 1) return true;    // inside a skipped value
    if (kind_ == Kind::Object) {
      if (key_ == "seq") {
        if (v != Value::Integer) return false;
        seq_ = int_;
      } else if (key_ == "prev_hash") {
        if (v != Value::String) return false;
        prev_hash_ = text_;
      }
      return true;
    }
    // Array: exactly [seq, prev_hash].
    size_t i = index_++;
    if (i == 0 && v == Value::Integer) {
      seq_ = int_;
      return true;
    }
    if (i == 1 && v == Value::String) {
      prev_hash_ = text_;
      return true;
    }
    return false;
  }

  Kind kind_ = Kind::None;
  int depth_ = 0;
  std::set<std::string> keys_;
  std::string key_;
  size_t index_ = 0;
  uint32_t int_ = 0;
  std::string text_;
  std::optional<uint32_t> seq_;
  std::optional<std::string> prev_hash_;
};

}  // namespace

std::string chain_head_file_name(const std::string& session_id) { return "chain-" + session_id + ".json"; }

std::filesystem::path chain_head_path(const std::filesystem::path& queue_dir, const std::string& session_id) {
  return queue_dir / chain_head_file_name(session_id);
}

std::filesystem::path chain_head_temp_path(const std::filesystem::path& queue_dir, const std::string& session_id) {
  return queue_dir / (chain_head_file_name(session_id) + ".tmp");
}

std::optional<ChainHead> decode_chain_head(const std::string& text) {
  ChainHeadReader reader;
  // Strict: after the value only JSON white space (space, tab, LF, CR) may follow.
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.result();
}

std::string encode_chain_head(const ChainHead& head) {
  OrderedJson j = OrderedJson::object();
  j["seq"] = head.seq;
  j["prev_hash"] = head.prev_hash;
  return json_to_text(j);
}

bool write_chain_head(const std::filesystem::path& queue_dir, const std::string& session_id, const ChainHead& head) {
  auto target = chain_head_path(queue_dir, session_id);
  auto temp = chain_head_temp_path(queue_dir, session_id);
  if (!write_file(temp, encode_chain_head(head))) {
    (void)remove_file(temp);
    return false;
  }
  if (!platform::files().rename_file(temp, target)) {
    (void)remove_file(temp);
    return false;
  }
  return true;
}

}  // namespace velm::capture
