#pragma once
// The framing every list of the scan dump shares: brackets, one entry a line at the
// dump's first nesting, and the text handed on in pieces while a long list grows.

#include <cstddef>
#include <functional>
#include <string>

namespace kelvora::engine {

using DumpFlush = std::function<void(std::string&)>;

/// Appends a list of `count` entries (after its key); `write_entry(out, i)` appends entry
/// `i` at depth 2. `flush`, when given, is handed the text whenever it has grown past
/// `flush_bytes`.
template <typename WriteEntry>
void write_dump_list(std::string& out, std::size_t count, WriteEntry&& write_entry, std::size_t flush_bytes,
                     const DumpFlush& flush) {
  if (count == 0) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    out += i ? ",\n    " : "\n    ";
    write_entry(out, i);
    if (flush && out.size() >= flush_bytes) flush(out);
  }
  out += "\n  ]";
}

}  // namespace kelvora::engine
