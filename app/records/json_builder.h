// A JSON document built from the reader's SAX events, as the reader's own
// DOM builder does, for readers that must see every key as it comes (a key
// given twice, which the plain reader silently keeps the last of) or every
// element of a long list as soon as it is whole.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvat::app {

class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  explicit JsonBuilder(json &root) : root_(root) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t &) override { return put(json(v)); }
  bool string(string_t &v) override { return put(json(std::move(v))); }
  bool binary(binary_t &v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The key of the next value; a subclass looks at it first.
  bool key(string_t &k) override {
    key_ = std::move(k);
    return true;
  }

 protected:
  // A new object or array, an ended one, a value that is not a container.
  virtual bool open(json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  virtual bool close() {
    stack_.pop_back();
    return true;
  }
  virtual bool put(json value) {
    place(std::move(value));
    return true;
  }
  // The object or array being filled (the innermost open one).
  json &current() { return *stack_.back(); }
  size_t depth() const { return stack_.size(); }
  json &root_;

 private:
  json *place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json &top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json &slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<json *> stack_;
  std::string key_;
};

}  // namespace sorvat::app
