// Build-time tool: turns a binary file (a font) into C++ source holding it as
// one zero-terminated text in Dear ImGui's compressed base85 form, the form
// its font atlas reads with AddFontFromMemoryCompressedBase85TTF.
//
//   compress_base85 <input file> <output .cc> <symbol name>
//
// The stream is the one ImGui's decompressor reads: a 16-byte header (magic
// 0x57BC0000, the high and low 32 bits of the decoded length, the window
// size), literal and back-reference tokens, and the end marker 0x05 0xFA
// with the Adler-32 of the decoded bytes; all numbers big-endian. The
// compressor is a greedy hash-chain matcher: small enough to read, and it
// roughly halves a font. The stream is padded to whole 4-byte groups, each
// written as five base85 digits, least significant first.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMaxDistance = 1u << 24;
constexpr std::uint32_t kMaxMatch = 65536;
constexpr std::uint32_t kMaxLiteralRun = 65536;
constexpr int kHashBits = 16;
constexpr int kChainDepth = 96;
constexpr std::uint32_t kMinMatch = 4;

class Stream {
 public:
  void Byte(std::uint32_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
  void Be16(std::uint32_t v) {
    Byte(v >> 8);
    Byte(v);
  }
  void Be24(std::uint32_t v) {
    Byte(v >> 16);
    Be16(v & 0xFFFF);
  }
  void Be32(std::uint32_t v) {
    Be16(v >> 16);
    Be16(v & 0xFFFF);
  }
  void Append(const std::uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Bytes a back-reference takes, 0 when no token can express it.
std::uint32_t MatchCost(std::uint32_t distance, std::uint32_t length) {
  if (distance <= 256 && length <= 128) return 2;
  if (distance <= 0x4000 && length <= 256) return 3;
  if (distance <= 0x80000 && length <= 256) return 4;
  if (distance <= 0x80000) return 5;
  if (length <= 256) return 5;
  return 6;
}

void EmitMatch(Stream& out, std::uint32_t distance, std::uint32_t length) {
  std::uint32_t d = distance - 1;
  std::uint32_t l = length - 1;
  if (distance <= 256 && length <= 128) {
    out.Byte(0x80 + l);
    out.Byte(d);
  } else if (distance <= 0x4000 && length <= 256) {
    out.Be16(0x4000 + d);
    out.Byte(l);
  } else if (distance <= 0x80000 && length <= 256) {
    out.Be24(0x180000 + d);
    out.Byte(l);
  } else if (distance <= 0x80000) {
    out.Be24(0x100000 + d);
    out.Be16(l);
  } else if (length <= 256) {
    out.Byte(0x06);
    out.Be24(d);
    out.Byte(l);
  } else {
    out.Byte(0x04);
    out.Be24(d);
    out.Be16(l);
  }
}

void EmitLiterals(Stream& out, const std::uint8_t* data, std::size_t size) {
  while (size) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size, kMaxLiteralRun));
    if (n <= 32) {
      out.Byte(0x20 + n - 1);
    } else if (n <= 2048) {
      out.Be16(0x0800 + n - 1);
    } else {
      out.Byte(0x07);
      out.Be16(n - 1);
    }
    out.Append(data, n);
    data += n;
    size -= n;
  }
}

std::uint32_t Hash(const std::uint8_t* p) {
  std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                    std::uint32_t{p[3]} << 24;
  return (v * 2654435761u) >> (32 - kHashBits);
}

std::uint32_t Adler32(const std::vector<std::uint8_t>& data) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::vector<std::uint8_t> Compress(const std::vector<std::uint8_t>& in) {
  Stream out;
  const std::uint32_t size = static_cast<std::uint32_t>(in.size());
  out.Be32(0x57BC0000);
  out.Be32(0);
  out.Be32(size);
  out.Be32(kMaxDistance);

  std::vector<std::int64_t> head(std::size_t{1} << kHashBits, -1);
  std::vector<std::int64_t> previous(in.size(), -1);
  auto insert = [&](std::uint32_t pos) {
    if (pos + kMinMatch > size) return;
    std::uint32_t h = Hash(&in[pos]);
    previous[pos] = head[h];
    head[h] = pos;
  };

  std::uint32_t literal_start = 0;
  std::uint32_t pos = 0;
  while (pos < size) {
    std::uint32_t best_length = 0, best_distance = 0;
    std::int64_t best_gain = 0;
    if (pos + kMinMatch <= size) {
      std::int64_t candidate = head[Hash(&in[pos])];
      for (int depth = 0; candidate >= 0 && depth < kChainDepth;
           ++depth, candidate = previous[candidate]) {
        std::uint32_t distance = pos - static_cast<std::uint32_t>(candidate);
        if (distance > kMaxDistance) break;
        std::uint32_t limit = std::min(kMaxMatch, size - pos);
        std::uint32_t length = 0;
        while (length < limit && in[candidate + length] == in[pos + length]) ++length;
        if (length < kMinMatch) continue;
        std::int64_t gain = std::int64_t{length} - MatchCost(distance, length);
        if (gain > best_gain) {
          best_gain = gain;
          best_length = length;
          best_distance = distance;
        }
      }
    }
    if (best_gain <= 1) {
      insert(pos);
      ++pos;
      continue;
    }
    EmitLiterals(out, in.data() + literal_start, pos - literal_start);
    EmitMatch(out, best_distance, best_length);
    for (std::uint32_t i = 0; i < best_length; ++i) insert(pos + i);
    pos += best_length;
    literal_start = pos;
  }
  EmitLiterals(out, in.data() + literal_start, size - literal_start);
  out.Byte(0x05);
  out.Byte(0xFA);
  out.Be32(Adler32(in));
  return std::move(out.bytes());
}

char Base85Digit(std::uint32_t value) {
  char c = static_cast<char>(value % 85 + 35);
  return c >= '\\' ? static_cast<char>(c + 1) : c;
}

std::string Base85(std::vector<std::uint8_t> bytes) {
  bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  std::string text;
  text.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Groups are little-endian words, as ImGui's decoder rebuilds them.
    std::uint32_t word = std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                         std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24;
    for (int digit = 0; digit < 5; ++digit, word /= 85) text.push_back(Base85Digit(word));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <input file> <output .cc> <symbol name>\n", argv[0]);
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  if (!input) {
    std::fprintf(stderr, "compress_base85: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(input)),
                                 std::istreambuf_iterator<char>());
  if (data.empty() || data.size() >= (std::size_t{1} << 31)) {
    std::fprintf(stderr, "compress_base85: %s is empty or too large\n", argv[1]);
    return 1;
  }
  std::string text = Base85(Compress(data));

  std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
  output << "// Generated at build time from " << argv[1] << "; do not edit.\n\n"
         << "namespace qel::ui::embedded {\n\n"
         << "extern const char " << argv[3] << "[];\n"
         << "const char " << argv[3] << "[] =\n";
  constexpr std::size_t kLine = 96;
  for (std::size_t i = 0; i < text.size(); i += kLine) {
    output << "    \"";
    for (char c : text.substr(i, kLine)) {
      // The digits never include a backslash or a quote; a question mark is
      // escaped so that no pair of them reads as a trigraph.
      if (c == '?') output << '\\';
      output << c;
    }
    output << "\"\n";
  }
  output << ";\n\n}  // namespace qel::ui::embedded\n";
  output.close();
  if (!output) {
    std::fprintf(stderr, "compress_base85: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
