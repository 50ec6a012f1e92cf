#pragma once
// A small JSON reader for the server's status document: values as a tree, read strictly
// (a document that is not JSON throws), looked up leniently (a missing member is null).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::kNull; }
  // The member (null when this is no object or has none), the element (null when out of range).
  const JsonValue& operator[](const std::string& name) const;
  const JsonValue& at(size_t index) const;
  size_t size() const;  // elements or members
  const std::vector<JsonValue>& elements() const { return elements_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

  // The value as text: strings as they are, numbers without a needless fraction, true/false,
  // nothing for null; arrays and objects in JSON form.
  std::string text() const;
  double number(double otherwise = 0) const { return type_ == Type::kNumber ? number_ : otherwise; }

  // Throws Exception "not JSON: ..." with the offset of the fault.
  static JsonValue parse(std::string_view document);

 private:
  friend class JsonParser;
  Type type_ = Type::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> elements_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};
