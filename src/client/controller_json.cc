#include "client/controller_json.h"

#include <cstddef>

namespace kestrel::client {

namespace {

// Counts the nesting and stops the reading at the first collection too
// deep; keeps nothing else. A syntax error is rethrown as the parser
// reports it, so that callers see the same error as from Record::parse.
class DepthCheck : public nlohmann::json_sax<Record> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser hands its error over as the base class: rethrow the
    // concrete kind it is.
    if (const auto* p = dynamic_cast<const nlohmann::detail::parse_error*>(&e)) throw *p;
    if (const auto* o = dynamic_cast<const nlohmann::detail::out_of_range*>(&e)) throw *o;
    throw std::invalid_argument(e.what());
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ > CONTROLLER_JSON_MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Record parse_controller_json(std::string_view body) {
  DepthCheck check;
  Record::sax_parse(body, &check);
  if (check.too_deep()) {
    throw JsonTooDeep("the answer nests JSON deeper than " + std::to_string(CONTROLLER_JSON_MAX_DEPTH) + " levels");
  }
  return Record::parse(body);
}

}  // namespace kestrel::client
