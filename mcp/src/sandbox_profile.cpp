/*
 * Writes the profile of a sandboxed server as text and turns such text back into path and network
 * rules. Writing joins a fixed head, the sorted default read paths and the configured paths, each
 * path escaped on the way. Reading has two stages: FormReader builds a tree of Node values, then
 * parse_sandbox_profile matches each top-level form against the shapes it knows and refuses the
 * rest. Both directions must change together, because a form that only the writer knows makes the
 * whole profile unreadable.
 */
#include "mcp/src/sandbox_profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace korvend::mcp {

namespace {

// The read paths every sandboxed server gets.
constexpr std::string_view kDefaultReadPaths[] = {"/bin",       "/usr/bin",        "/usr/lib",
                                                  "/usr/share", "/System/Library", "/Library/Apple",
                                                  "/dev/null",  "/dev/random",     "/dev/urandom"};

// Each of these forms has its own match in parse_sandbox_profile; one added here alone would be
// refused there.
constexpr std::string_view kProfileHead =
    "(version 1)\n(deny default)\n(allow process*)\n(allow signal (target self))\n"
    "(allow sysctl-read)\n(allow file-read-metadata)\n";

// Works in a single pass, so a backslash put before a quote is not escaped again: a"b becomes
// a\"b. read_string undoes it.
std::string escape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// stat follows symbolic links, so a link to a folder counts as a folder. When stat fails, as for a
// missing path, the answer is false.
bool is_directory(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent folder of a path written with a "/", as text: none for "/"
// itself or a path whose only "/" ends it.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // For "/usr/bin/node" the last slash is at 8, which gives "/usr/bin". For "/node" it is at 0 and
  // the parent text is empty, which stands for the root. "bin//node" leaves "bin/", which the
  // second trimming turns into "bin".
  size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// ---- reading a profile back: a small reader of parenthesised forms

// An atom, a string literal, or a parenthesised form of nodes.
struct Node {
  enum class Kind { kAtom, kString, kForm };
  Kind kind = Kind::kForm;
  std::string text;         // atoms and strings
  // A vector may be declared with the type still being defined, which lets forms nest.
  std::vector<Node> items;  // forms

  // The kind is compared too, so a quoted "allow" does not pass for the bare word.
  bool is_atom(std::string_view expected) const { return kind == Kind::kAtom && text == expected; }
};

// A recursive reader with one cursor, pos_, moving forward through the text. read_form and
// read_string are entered with the cursor on the opening character and, on success, leave it just
// after the closing one. The reader holds only a view, so the text must outlive it; the nodes own
// copies.
class FormReader {
 public:
  explicit FormReader(std::string_view text) : text_(text) {}

  // The top-level forms of the text.
  Result<std::vector<Node>> read_all() {
    std::vector<Node> forms;
    // Empty or blank text gives an empty list and no error; parse_sandbox_profile then refuses it
    // for lacking the required forms.
    while (skip_space()) {
      if (text_[pos_] != '(') return failf("sandbox profile: unexpected text at byte {}", pos_);
      Result<Node> form = read_form();
      if (!form) return std::unexpected(std::move(form.error()));
      forms.push_back(std::move(*form));
    }
    return forms;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  // Returns whether a character is left, so after true text_[pos_] may be read without another
  // check.
  bool skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ < text_.size();
  }

  Result<Node> read_form() {
    ++pos_;  // "("
    Node form;
    while (true) {
      if (!skip_space()) return fail("sandbox profile: unclosed parenthesis");
      char c = text_[pos_];
      if (c == ')') {
        ++pos_;
        return form;
      }
      if (c == '(') {
        Result<Node> inner = read_form();
        if (!inner) return inner;
        form.items.push_back(std::move(*inner));
      } else if (c == '"') {
        Result<std::string> text = read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        form.items.push_back(Node{Node::Kind::kString, std::move(*text), {}});
      } else {
        // The character here is no space, parenthesis or quote, so the atom has at least one
        // character and the outer loop moves on. The character that ends it is left for the next
        // round: #"x" becomes the atom # and the string x.
        size_t start = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '(' &&
               text_[pos_] != ')' && text_[pos_] != '"') {
          ++pos_;
        }
        form.items.push_back(
            Node{Node::Kind::kAtom, std::string(text_.substr(start, pos_ - start)), {}});
      }
    }
  }

  Result<std::string> read_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      // A backslash makes the next character plain text, whichever it is. As the very last
      // character it has nothing to protect, and the string counts as unclosed.
      if (c == '\\') {
        if (pos_ == text_.size()) break;
        c = text_[pos_++];
      }
      out.push_back(c);
    }
    return fail("sandbox profile: unclosed string");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The node as profile text again, for error messages.
std::string show(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kAtom:
      return node.text;
    case Node::Kind::kString:
      return '"' + escape(node.text) + '"';
    case Node::Kind::kForm:
      break;
  }
  // Items are joined by single spaces whatever the original layout, which lets
  // parse_sandbox_profile compare a nested form with a fixed text.
  std::string out = "(";
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (i > 0) out += ' ';
    out += show(node.items[i]);
  }
  return out + ")";
}

// A form of exactly these atoms.
bool is_form(const Node& form, std::initializer_list<std::string_view> atoms) {
  // Equal sizes keep the index below in range. A string or a nested form in any place fails
  // is_atom.
  if (form.items.size() != atoms.size()) return false;
  size_t i = 0;
  for (std::string_view expected : atoms) {
    if (!form.items[i++].is_atom(expected)) return false;
  }
  return true;
}

// The path rules of a "(allow file-read* ...)" or "(allow file-write* ...)".
Result<std::vector<SandboxPathRule>> path_rules(const Node& group) {
  std::vector<SandboxPathRule> rules;
  // Items 0 and 1 are "allow" and the group's name, which the caller has checked. A group with
  // nothing after them gives no rules.
  for (size_t i = 2; i < group.items.size(); ++i) {
    const Node& rule = group.items[i];
    // The size is tested before the items are indexed; an atom or a string has no items and so
    // ends up in the error below.
    bool subpath = rule.items.size() == 2 && rule.items[0].is_atom("subpath");
    bool literal = rule.items.size() == 2 && rule.items[0].is_atom("literal");
    if (rule.kind != Node::Kind::kForm || !(subpath || literal) ||
        rule.items[1].kind != Node::Kind::kString) {
      return failf("sandbox profile: unsupported path rule {}", show(rule));
    }
    std::string path = rule.items[1].text;
    // "/" loses its only slash when written as a subpath.
    if (subpath && path.empty()) path = "/";
    rules.push_back({std::move(path), subpath});
  }
  return rules;
}

}  // namespace

std::string sandbox_path_rule(std::string_view path) {
  // Escaping neither adds nor removes a "/", so trailing slashes can be cut from the escaped text.
  // "/" is cut to nothing, which path_rules reads back as "/".
  std::string escaped = escape(path);
  if (path.ends_with('/') || is_directory(path)) {
    while (escaped.ends_with('/')) escaped.pop_back();
    return "\n(subpath \"" + escaped + "\")";
  }
  return "\n(literal \"" + escaped + "\")";
}

std::string sandbox_profile(std::string_view command, const McpStdioSandbox& sandbox) {
  std::vector<std::string> defaults(std::begin(kDefaultReadPaths), std::end(kDefaultReadPaths));
  // A bare name such as node is looked up elsewhere and adds nothing, while /opt/x/server adds
  // itself and /opt/x.
  if (command.find('/') != std::string_view::npos) {
    defaults.emplace_back(command);
    if (std::optional<std::string> parent = parent_of(command)) defaults.push_back(*parent);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. With
  // /usr/bin/node the parent /usr/bin is already a default and is kept once.
  std::sort(defaults.begin(), defaults.end());
  defaults.erase(std::unique(defaults.begin(), defaults.end()), defaults.end());

  std::string profile(kProfileHead);
  profile += "(allow file-read*";
  for (const std::string& path : defaults) profile += " " + sandbox_path_rule(path);
  for (const std::string& path : sandbox.read) profile += " " + sandbox_path_rule(path);
  profile += ")\n";
  if (!sandbox.write.empty()) {
    profile += "(allow file-write*";
    for (const std::string& path : sandbox.write) profile += " " + sandbox_path_rule(path);
    profile += ")\n";
  }
  if (sandbox.allow_network) profile += "(allow network*)\n";
  return profile;
}

Result<SandboxRules> parse_sandbox_profile(std::string_view profile) {
  Result<std::vector<Node>> forms = FormReader(profile).read_all();
  if (!forms) return std::unexpected(std::move(forms.error()));
  SandboxRules rules;
  bool version = false;
  bool deny_default = false;
  for (const Node& form : *forms) {
    // Both flags test the number of items before indexing, since "()" is a form without any.
    bool allow = !form.items.empty() && form.items[0].is_atom("allow");
    bool path_group = allow && form.items.size() >= 2 &&
                      (form.items[1].is_atom("file-read*") || form.items[1].is_atom("file-write*"));
    if (is_form(form, {"version", "1"})) {
      version = true;
    } else if (is_form(form, {"deny", "default"})) {
      deny_default = true;
    } else if (is_form(form, {"allow", "process*"}) || is_form(form, {"allow", "sysctl-read"}) ||
               is_form(form, {"allow", "file-read-metadata"}) ||
               show(form) == "(allow signal (target self))") {
      // What every program may do anyway under the sandbox program.
    } else if (is_form(form, {"allow", "network*"})) {
      rules.network = true;
    } else if (path_group) {
      Result<std::vector<SandboxPathRule>> paths = path_rules(form);
      if (!paths) return std::unexpected(std::move(paths.error()));
      auto& into = form.items[1].is_atom("file-read*") ? rules.read : rules.write;
      // Appending lets several groups of one kind add up, in the order they are written.
      into.insert(into.end(), paths->begin(), paths->end());
    } else {
      return failf("sandbox profile: unsupported rule {}", show(form));
    }
  }
  // The rules list only what is allowed, which has meaning only when all else is denied. The two
  // forms may stand anywhere in the profile.
  if (!version || !deny_default) {
    return fail("sandbox profile: \"(version 1)\" and \"(deny default)\" are required");
  }
  return rules;
}

}  // namespace korvend::mcp
