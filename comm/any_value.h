#pragma once

// "A value of any type" for the bus: AnyValue is something that can be written
// as JSON (a reply value, a request body, a payload); AnyEntity is a decode
// target of the registrant's type that is kept and reused between messages;
// JsonOut borrows the caller's record to receive a reply.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "comm/error.h"
#include "comm/json.h"
#include "comm/output.h"

namespace comm {

class AnyValue;

template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) { WriteJson(w, v); };

// An encodable value of any type. The empty AnyValue means "no value"; it is
// written as null.
class AnyValue {
 public:
  AnyValue() = default;
  AnyValue(std::nullptr_t) {}

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, AnyValue> && !std::is_same_v<std::decay_t<T>, std::nullptr_t> &&
             JsonWritable<std::decay_t<T>>)
  AnyValue(T&& v) {
    using D = std::decay_t<T>;
    using V = std::conditional_t<std::is_same_v<D, const char*> || std::is_same_v<D, char*>, std::string, D>;
    auto held = std::make_shared<const V>(std::forward<T>(v));
    write_ = [held](JsonWriter& w) { WriteJson(w, *held); };
    text_ = [held]() -> std::string {
      if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
        return comm::Text(*held);
      } else {
        auto [json, err] = ToJson(*held);
        return err ? err.Message() : json;
      }
    };
  }

  bool HasValue() const { return static_cast<bool>(write_); }
  void Write(JsonWriter& w) const {
    if (write_) write_(w); else w.Null();
  }
  // The JSON text; "null" when empty.
  Result<std::string> Json() const;
  // The usual text form of printed lines; "<nil>" when empty.
  std::string Text() const { return text_ ? text_() : "<nil>"; }

 private:
  std::function<void(JsonWriter&)> write_;
  std::function<std::string()> text_;
};

// Exact-type templates, so that no other value converts to AnyValue here.
template <class A>
  requires std::is_same_v<A, AnyValue>
void WriteJson(JsonWriter& w, const A& v) {
  v.Write(w);
}
template <class A>
  requires std::is_same_v<A, AnyValue>
std::string Text(const A& v) {
  return v.Text();
}
// Reading keeps the generic form of the JSON value.
template <class A>
  requires std::is_same_v<A, AnyValue>
Error ReadJson(const boost::json::value& v, A& out, const JsonPath&) {
  out = v.is_null() ? AnyValue() : AnyValue(boost::json::value(v));
  return {};
}

inline Result<std::string> AnyValue::Json() const { return ToJson(*this); }

// A decode target of the registrant's type, shared by every message of one
// replyer or watcher. Get<T>() gives the typed record back.
class AnyEntity {
 public:
  virtual ~AnyEntity() = default;
  // Decodes JSON text into the held record, merging like FromJson.
  virtual Error Decode(std::string_view json) = 0;
  template <class T>
  T& Get();
};

template <class T>
class TypedEntity final : public AnyEntity {
 public:
  TypedEntity() = default;
  explicit TypedEntity(T initial) : value(std::move(initial)) {}
  Error Decode(std::string_view json) override { return FromJson(json, value); }
  T value{};
};

template <class T>
T& AnyEntity::Get() {
  return static_cast<TypedEntity<T>&>(*this).value;
}

template <class T>
std::shared_ptr<TypedEntity<T>> MakeEntity(T initial = T{}) {
  return std::make_shared<TypedEntity<T>>(std::move(initial));
}

// A borrowed record that receives a decoded reply; empty when absent.
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}
  template <class T>
  JsonOut(T* out) {
    if (out) decode_ = [out](std::string_view text) { return FromJson(text, *out); };
  }
  bool Present() const { return static_cast<bool>(decode_); }
  Error Decode(std::string_view text) const {
    return decode_ ? decode_(text) : Error("json: no record to decode into");
  }

 private:
  std::function<Error(std::string_view)> decode_;
};

}  // namespace comm
