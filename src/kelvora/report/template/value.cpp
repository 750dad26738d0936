/*
 * Holds a template value as a kind tag plus the one storage member that the tag selects. Single
 * JSON values given by value sit inside the object, while arrays, objects, built lists and maps
 * are reached through shared pointers and records through a raw one. The Json kind can still hold
 * a plain number or text, because borrowing and member lookup use it for whatever they point at,
 * so readers check the JSON type as well as the kind. Members looked up in JSON share its
 * ownership, or depend on the caller when it is borrowed.
 */
#include "kelvora/report/template/value.hpp"

#include <algorithm>

#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"

namespace kelvora::report {

struct TemplateValue::MapData {
  TemplateValue base;  // a JSON object, or undefined
  Entries entries;
};

TemplateValue::TemplateValue(Value value) {
  if (value.is_array() || value.is_object()) {
    kind_ = Kind::Json;
    json_ = std::make_shared<const Value>(std::move(value));
  } else {
    kind_ = Kind::Scalar;
    scalar_ = std::move(value);
  }
}

TemplateValue TemplateValue::borrow(const Value& value) {
  TemplateValue out;
  out.kind_ = Kind::Json;
  // An aliasing pointer with no owner: the caller keeps `value` alive.
  out.json_ = std::shared_ptr<const Value>(std::shared_ptr<const Value>(), &value);
  return out;
}

TemplateValue TemplateValue::borrow(const Records& records) {
  TemplateValue out;
  out.kind_ = Kind::Records;
  out.records_ = &records;
  return out;
}

TemplateValue TemplateValue::list(List items) {
  TemplateValue out;
  out.kind_ = Kind::List;
  out.list_ = std::make_shared<const List>(std::move(items));
  return out;
}

TemplateValue TemplateValue::map(Entries entries, TemplateValue base) {
  TemplateValue out;
  out.kind_ = Kind::Map;
  const Value* base_json = base.json();
  // A built map has no JSON underneath, so it is dropped as a base just like a list or a number;
  // only a JSON object is kept, which leaves at most one level of lookup below the entries.
  if (base_json == nullptr || !base_json->is_object()) base = TemplateValue();
  out.map_ = std::make_shared<const MapData>(MapData{std::move(base), std::move(entries)});
  return out;
}

TemplateValue TemplateValue::markup(std::string html) {
  TemplateValue out(Value(std::move(html)));
  out.safe_ = true;
  return out;
}

TemplateValue TemplateValue::child(const Value& member) const {
  TemplateValue out;
  out.kind_ = Kind::Json;
  // Shares the container's reference count but points at the member, so the member outlives the
  // handle it came from. When the container is borrowed there is no owner to share, and the
  // caller's lifetime rule carries over.
  out.json_ = std::shared_ptr<const Value>(json_, &member);
  return out;
}

const Value* TemplateValue::json() const {
  switch (kind_) {
    // Points into this object, so the result must not be used after the value is destroyed or
    // reassigned.
    case Kind::Scalar: return &scalar_;
    case Kind::Json: return json_.get();
    default: return nullptr;
  }
}

bool TemplateValue::is_null() const {
  const Value* value = json();
  return value != nullptr && value->is_null();
}

bool TemplateValue::is_sequence() const {
  if (kind_ == Kind::Records || kind_ == Kind::List) return true;
  return kind_ == Kind::Json && json_->is_array();
}

bool TemplateValue::is_mapping() const {
  if (kind_ == Kind::Map) return true;
  return kind_ == Kind::Json && json_->is_object();
}

std::size_t TemplateValue::size() const {
  switch (kind_) {
    case Kind::Undefined: return 0;
    case Kind::Records: return records_->size();
    case Kind::List: return list_->size();
    // Counts merged keys, so one present in both base and entries counts once; this builds the
    // whole key list on each call.
    case Kind::Map: return keys().size();
    case Kind::Scalar:
    case Kind::Json: {
      const Value& value = *json();
      if (value.is_string()) return utf8_length(value.get_ref<const std::string&>());
      if (value.is_array() || value.is_object()) return value.size();
      return 0;
    }
  }
  return 0;
}

TemplateValue TemplateValue::element(std::size_t index) const {
  switch (kind_) {
    case Kind::Records:
      return index < records_->size() ? borrow((*records_)[index]) : TemplateValue();
    case Kind::List: return index < list_->size() ? (*list_)[index] : TemplateValue();
    case Kind::Json:
      if (json_->is_array() && index < json_->size()) return child((*json_)[index]);
      return {};
    default: return {};
  }
}

TemplateValue TemplateValue::attribute(std::string_view key) const {
  if (kind_ == Kind::Json) {
    if (!json_->is_object()) return {};
    const auto it = json_->find(key);
    return it == json_->end() ? TemplateValue() : child(*it);
  }
  if (kind_ == Kind::Map) {
    // Entries are searched before the base, which is what makes them override it; among duplicate
    // entries the first wins.
    for (const auto& [name, value] : map_->entries)
      if (name == key) return value;
    return map_->base.attribute(key);
  }
  return {};
}

std::vector<std::string> TemplateValue::keys() const {
  std::vector<std::string> out;
  if (kind_ == Kind::Json && json_->is_object()) {
    for (const auto& [key, value] : json_->items()) out.push_back(key);
  } else if (kind_ == Kind::Map) {
    // Base keys come first and an overriding entry adds nothing: base {a, b} with entries b, c
    // gives a, b, c, with b's value taken from the entries.
    out = map_->base.keys();
    for (const auto& [name, value] : map_->entries)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Value TemplateValue::to_json() const {
  switch (kind_) {
    case Kind::Undefined: return nullptr;
    case Kind::Scalar: return scalar_;
    case Kind::Json: return *json_;
    case Kind::Records: {
      Value out = Value::array();
      for (const auto& record : *records_) out.push_back(record);
      return out;
    }
    case Kind::List: {
      Value out = Value::array();
      for (const auto& item : *list_) out.push_back(item.to_json());
      return out;
    }
    case Kind::Map: {
      Value out = Value::object();
      for (const auto& key : keys()) out[key] = attribute(key).to_json();
      return out;
    }
  }
  return nullptr;
}

const TemplateValue* FilterArgs::find(std::size_t position, std::string_view name) const {
  // A positional argument wins over a keyword one for the same parameter.
  if (position < positional.size()) return &positional[position];
  for (const auto& [key, value] : keyword)
    if (key == name) return &value;
  return nullptr;
}

bool truthy(const TemplateValue& value) {
  if (!value.is_defined()) return false;
  if (value.is_sequence() || value.is_mapping()) return value.size() > 0;
  return is_truthy(*value.json());  // not-a-number is true
}

}  // namespace kelvora::report
