// Container layout: header, chunk offset table, chunks, checksum.

#include <bit>
#include <cstring>

#include "qel/core/fatal.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics::dxbc {

// The container is built as host words and read as little-endian bytes.
static_assert(std::endian::native == std::endian::little);

// Drops whatever the vector held and reserves zeroed room for the header and one offset word per
// chunk, so the chunk count must be known before the first chunk. Each chunk is then appended
// behind that room between BeginChunk and EndChunk, and Finish fills the header.
ContainerWriter::ContainerWriter(std::vector<uint32_t>& words, uint32_t chunk_count)
    : words_(words), chunk_count_(chunk_count) {
  words_.clear();
  words_.resize(kContainerHeaderWords + chunk_count_, 0);
}

void ContainerWriter::BeginChunk(uint32_t fourcc) {
  if (open_chunk_ != kNoChunk || chunks_written_ >= chunk_count_) {
    FatalError("DXBC container: chunk begun while another is open or past the chunk count");
  }
  open_chunk_ = words_.size();
  // The table entry is a byte offset from the start of the container. chunks_written_ moves on in
  // EndChunk, so until then it is the index of the open chunk.
  words_[kContainerHeaderWords + chunks_written_] = uint32_t(open_chunk_ * sizeof(uint32_t));
  words_.push_back(fourcc);
  // Placeholder for the payload size, which EndChunk patches once the payload is known.
  words_.push_back(0);
}

uint32_t ContainerWriter::chunk_offset() const {
  if (open_chunk_ == kNoChunk) {
    FatalError("DXBC container: chunk offset asked with no chunk open");
  }
  // Counts the payload bytes so far, without the two words of the chunk's own header. A chunk
  // opened at word 10 in a vector now 15 words long gives (15 - 10 - 2) * 4 = 12.
  return uint32_t((words_.size() - open_chunk_ - 2) * sizeof(uint32_t));
}

void ContainerWriter::EndChunk() {
  if (open_chunk_ == kNoChunk) {
    FatalError("DXBC container: chunk ended with no chunk open");
  }
  // Has to come before open_chunk_ is reset, since chunk_offset() is fatal with no chunk open.
  words_[open_chunk_ + 1] = chunk_offset();
  open_chunk_ = kNoChunk;
  ++chunks_written_;
}

void ContainerWriter::Finish() {
  if (open_chunk_ != kNoChunk || chunks_written_ != chunk_count_) {
    FatalError("DXBC container: finished with a chunk open or chunks missing");
  }
  uint32_t size = uint32_t(words_.size() * sizeof(uint32_t));
  words_[0] = kContainerFourCC;
  words_[5] = 1;
  words_[6] = size;
  words_[7] = chunk_count_;
  // Runs last because it covers the words filled in above. Words 1 to 4 are kept free for its
  // result.
  CalculateDXBCChecksum(words_.data(), size, &words_[1]);
}

uint32_t AppendString(std::vector<uint32_t>& words, std::string_view text) {
  // One byte for the terminator, then rounded up to whole words: 3 characters take 1 word, 4 take
  // 2, and an empty string still takes 1.
  uint32_t word_count = uint32_t((text.size() + 1 + 3) / 4);
  size_t start = words.size();
  // 0xAB fill, then the text and its terminating zero over it.
  words.resize(start + word_count, 0xABABABABu);
  auto* bytes = reinterpret_cast<uint8_t*>(words.data() + start);
  if (!text.empty()) {
    std::memcpy(bytes, text.data(), text.size());
  }
  bytes[text.size()] = 0;
  return word_count;
}

void AppendStatistics(std::vector<uint32_t>& words, const Statistics& statistics) {
  size_t start = words.size();
  words.resize(start + sizeof(Statistics) / sizeof(uint32_t));
  std::memcpy(words.data() + start, &statistics, sizeof(Statistics));
}

void WriteSignature(std::vector<uint32_t>& words, std::span<const SignatureElement> elements,
                    SignatureFormat format) {
  const uint32_t element_words = format == SignatureFormat::kWithStream ? 7 : 6;
  size_t data_start = words.size();
  words.push_back(uint32_t(elements.size()));
  // Byte offset of the element table from data_start, just behind these two words.
  words.push_back(8);
  size_t elements_start = words.size();
  words.resize(elements_start + elements.size() * element_words, 0);

  for (size_t i = 0; i < elements.size(); ++i) {
    const SignatureElement& element = elements[i];
    // Share the record of an earlier element with the same name.
    uint32_t name_offset = 0;
    for (size_t j = 0; j < i; ++j) {
      if (elements[j].semantic_name == element.semantic_name) {
        // The name offset is the first word of a record, or the second when the stream index leads
        // it.
        size_t earlier = elements_start + j * element_words +
                         (format == SignatureFormat::kWithStream ? 1 : 0);
        name_offset = words[earlier];
        break;
      }
    }
    // Zero can mean "not found" because a name lies behind the two leading words, so a real offset
    // is at least 8.
    if (!name_offset) {
      name_offset = uint32_t((words.size() - data_start) * sizeof(uint32_t));
      AppendString(words, element.semantic_name);
    }
    // Taken only now, because AppendString may have moved the vector's storage.
    uint32_t* out = words.data() + elements_start + i * element_words;
    if (format == SignatureFormat::kWithStream) {
      *out++ = element.stream;
    }
    out[0] = name_offset;
    out[1] = element.semantic_index;
    out[2] = static_cast<uint32_t>(element.system_value);
    out[3] = static_cast<uint32_t>(element.component_type);
    out[4] = element.register_index;
    out[5] = uint32_t(element.mask) | (uint32_t(element.read_write_mask) << 8);
  }
}

}  // namespace qel::graphics::dxbc
