/*
 * Turns a JSON value into text by walking it recursively and appending to one string. write()
 * handles each type, while separate() and close() put commas, line breaks and indentation around
 * the children of arrays and objects. Keys come out in the order in which the value's own object
 * type iterates them; nothing here sorts. A Writer serves one value, since take() moves its text
 * away.
 */
#include "base/src/json_writer.hpp"

#include "base/src/json_float.hpp"
#include "base/src/json_text.hpp"

namespace korvend::json {
namespace {

template <class J>
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void write(const J& value) {
    switch (value.type()) {
      case J::value_t::null:
      case J::value_t::discarded:
        out_ += "null";
        break;
      case J::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        break;
      case J::value_t::number_unsigned:
        out_ += std::to_string(value.template get<std::uint64_t>());
        break;
      case J::value_t::number_integer:
        out_ += std::to_string(value.template get<std::int64_t>());
        break;
      case J::value_t::number_float:
        out_ += format_f64(value.template get<double>());
        break;
      case J::value_t::string:
        append_json_string(out_, value.template get_ref<const std::string&>());
        break;
      case J::value_t::binary:
        write_binary(value);
        break;
      case J::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : value) {
          separate(first);
          write(element);
        }
        close(first, ']');
        break;
      }
      case J::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          separate(first);
          append_json_string(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          write(it.value());
        }
        close(first, '}');
        break;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Called before each child, so a comma precedes all but the first. In pretty mode the first
  // child also raises the depth, which leaves it untouched for an empty container. For [1,2] at
  // depth 0, the depth becomes 1 and each number follows a line break and two spaces.
  void separate(bool& first) {
    if (!first) out_ += ',';
    if (pretty_) {
      if (first) ++depth_;
      newline();
    }
    first = false;
  }

  // The caller's flag is still true only if its loop met no children. The depth was not raised
  // then, and lowering it for an outermost {} would wrap the unsigned depth_.
  void close(bool empty, char bracket) {
    if (pretty_ && !empty) {
      --depth_;
      newline();
    }
    out_ += bracket;
  }

  void newline() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  // Binary values only carry 32-bit floats (f32_value); anything else is
  // written as the list of its bytes.
  void write_binary(const J& value) {
    if (auto f = f32_of(value)) {
      out_ += format_f32(*f);
      return;
    }
    // The byte list stays on one line in pretty mode as well, as it does not go through
    // separate().
    out_ += '[';
    bool first = true;
    for (std::uint8_t byte : value.get_binary()) {
      if (!first) out_ += ',';
      out_ += std::to_string(byte);
      first = false;
    }
    out_ += ']';
  }

  bool pretty_;
  std::size_t depth_ = 0;
  std::string out_;
};

template <class J>
std::string write(const J& value, bool pretty) {
  Writer<J> writer(pretty);
  writer.write(value);
  return writer.take();
}

}  // namespace

std::string compact(const nlohmann::json& value) { return write(value, false); }
std::string compact(const nlohmann::ordered_json& value) { return write(value, false); }
std::string pretty(const nlohmann::json& value) { return write(value, true); }
std::string pretty(const nlohmann::ordered_json& value) { return write(value, true); }

}  // namespace korvend::json
