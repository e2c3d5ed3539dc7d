// The achievement enumerator: every achievement the title's own data
// declares, in table order, with its texts in the console language (or the
// title's default language when it has no texts in that one), none of them
// unlocked. The runtime keeps no achievement progress.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/xam/xam_results.h"
#include "kernel/xam/xam_user_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/utf8.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xdbf_utils.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

namespace {

// One batch: item-per-batch records of 36 bytes, then the texts of the batch.
constexpr std::uint32_t kRecordSize = 36;
// A record with texts takes 36 + 464 = 500 bytes, and one without takes 36. The 464 bytes are
// pooled over a batch, so one long text may use room that shorter ones leave.
constexpr std::uint32_t kTextBytesPerItem = 464;
constexpr std::uint32_t kDetailLabel = 1;
constexpr std::uint32_t kDetailDescription = 2;
constexpr std::uint32_t kDetailUnachieved = 4;
// Any one of these bits makes the batch reserve text space; each bit then decides on its own
// whether its text is written.
constexpr std::uint32_t kDetailTexts = kDetailLabel | kDetailDescription | kDetailUnachieved;

// The enumerator's guest record.
constexpr std::uint32_t kAchievementAppId = 0xFB;
constexpr std::uint32_t kAchievementOpenMessage = 0xB000A;
constexpr std::uint32_t kAchievementCloseMessage = 0xB000B;

}  // namespace

// Host-side copy of one achievement. Texts stay in host byte order here and are swapped only when
// WriteItems stores them.
struct AchievementDetails {
  std::uint32_t id = 0;
  std::u16string label;
  std::u16string description;
  std::u16string unachieved;
  std::uint32_t image_id = 0;
  std::uint32_t gamerscore = 0;
  // The creation loop below leaves this at 0, so the guest reads two zero words for the time.
  std::uint64_t unlock_time = 0;
  std::uint32_t flags = 0;
};

// Holds the whole achievement list and a cursor into it. Items are appended while the export
// builds the enumerator, and each WriteItems call then copies out the next batch.
class XStaticAchievementEnumerator : public system::XEnumerator {
 public:
  // The item size given to the base must equal the one XamUserCreateAchievementEnumerator_entry
  // reports to the guest, because the guest sizes its buffer from that value.
  XStaticAchievementEnumerator(system::KernelState* kernel_state, std::size_t items_per_batch,
                               std::uint32_t detail_flags)
      : XEnumerator(kernel_state, items_per_batch,
                    (detail_flags & kDetailTexts) ? kRecordSize + kTextBytesPerItem
                                                  : kRecordSize),
        detail_flags_(detail_flags) {}

  void AppendItem(AchievementDetails details) { achievements_.push_back(std::move(details)); }

  // Fills one batch and moves the cursor past it. With 25 achievements and a batch of 10,
  // successive calls write 10, 10 and 5 items, and the fourth returns X_ERROR_NO_MORE_FILES
  // without touching the buffer or the item count.
  std::uint32_t WriteItems(std::uint32_t buffer_address, std::uint8_t* buffer_ptr,
                           std::uint32_t* out_items_written) override {
    const std::size_t per_batch = batch_size();
    // The inner min keeps the unsigned subtraction from wrapping if the cursor were ever past the
    // end.
    const std::size_t count =
        std::min<std::size_t>(per_batch, achievements_.size() - std::min<std::size_t>(
                                                                    position_,
                                                                    achievements_.size()));
    if (count == 0) return X_ERROR_NO_MORE_FILES;

    // Texts start after the record slots of a full batch, even when fewer items remain. With a
    // batch of 10 and 5 items left, records end at byte 180, texts start at 360, and the budget is
    // 5 * 464 = 2320 bytes.
    std::size_t text_offset = per_batch * kRecordSize;
    std::uint32_t text_address = buffer_address + static_cast<std::uint32_t>(text_offset);
    std::size_t budget = count * kTextBytesPerItem;
    // A text that does not fit the batch's remaining budget is left out; a
    // later, shorter one may still fit.
    auto place = [&](std::uint8_t* field, const std::u16string& text, std::uint32_t bit) {
      // The pointer is cleared first, so a text that was not requested or does not fit reads as
      // null to the guest.
      StoreBigEndian<std::uint32_t>(field, 0);
      if (!(detail_flags_ & bit)) return;
      // Two bytes per UTF-16 unit plus a two-byte terminator: a text of 3 units takes 8 bytes.
      const std::size_t size = text.size() * 2 + 2;
      if (size > budget) return;
      std::uint8_t* out = buffer_ptr + text_offset;
      for (std::size_t i = 0; i < text.size(); ++i) {
        StoreBigEndian<std::uint16_t>(out + 2 * i, static_cast<std::uint16_t>(text[i]));
      }
      StoreBigEndian<std::uint16_t>(out + 2 * text.size(), 0);
      StoreBigEndian<std::uint32_t>(field, text_address);
      // The host offset and the guest address must advance together, since the pointer stored in
      // the record has to name the bytes just written.
      text_offset += size;
      text_address += static_cast<std::uint32_t>(size);
      budget -= size;
    };
    for (std::size_t i = 0; i < count; ++i) {
      const AchievementDetails& item = achievements_[position_];
      std::uint8_t* record = buffer_ptr + i * kRecordSize;
      StoreBigEndian<std::uint32_t>(record, item.id);
      place(record + 4, item.label, kDetailLabel);
      place(record + 8, item.description, kDetailDescription);
      place(record + 12, item.unachieved, kDetailUnachieved);
      StoreBigEndian<std::uint32_t>(record + 16, item.image_id);
      StoreBigEndian<std::uint32_t>(record + 20, item.gamerscore);
      // The 64-bit time is stored as two words, low half first, each big-endian on its own.
      StoreBigEndian<std::uint32_t>(record + 24, static_cast<std::uint32_t>(item.unlock_time));
      StoreBigEndian<std::uint32_t>(record + 28,
                                    static_cast<std::uint32_t>(item.unlock_time >> 32));
      StoreBigEndian<std::uint32_t>(record + 32, item.flags);
      ++position_;
    }
    if (out_items_written) *out_items_written = static_cast<std::uint32_t>(count);
    return X_ERROR_SUCCESS;
  }

 private:
  std::uint32_t detail_flags_;
  std::vector<AchievementDetails> achievements_;
  // Index of the next item to hand out; it persists between WriteItems calls.
  std::uint64_t position_ = 0;
};

// Builds the enumerator, fills it from the title's data and returns its handle. The title id, xuid
// and starting index are ignored, so enumeration begins at the first achievement.
std::uint32_t XamUserCreateAchievementEnumerator_entry(
    std::uint32_t /*title_id*/, std::uint32_t user_index, std::uint64_t /*xuid*/,
    std::uint32_t detail_flags, std::uint32_t /*starting_index*/, std::uint32_t items_per_batch,
    MappedPtr<endian_store<std::uint32_t>> buffer_size,
    MappedPtr<endian_store<std::uint32_t>> handle) {
  // Checked before anything is written, so a rejected call leaves both output words alone.
  if (items_per_batch == 0 || !buffer_size || !handle || user_index > 3) {
    return X_ERROR_INVALID_PARAMETER;
  }
  const std::uint32_t item_size =
      (detail_flags & kDetailTexts) ? kRecordSize + kTextBytesPerItem : kRecordSize;
  *buffer_size = item_size * items_per_batch;

  system::KernelState* state = system::kernel_state();
  system::object_ref<XStaticAchievementEnumerator> enumerator(
      new XStaticAchievementEnumerator(state, items_per_batch, detail_flags));
  const X_STATUS status = enumerator->Initialize(user_index, kAchievementAppId,
                                                 kAchievementOpenMessage,
                                                 kAchievementCloseMessage, 0);
  if (!XSucceeded(status)) {
    // The buffer size has already been stored by now, but the handle word stays unwritten on this
    // path.
    enumerator->ReleaseHandle();
    return status;
  }

  const system::util::XdbfGameData data = state->title_xdbf();
  // Without valid title data the call still succeeds; the enumerator is empty and its first batch
  // reports no more files.
  if (data.is_valid()) {
    auto language = static_cast<system::XLanguage>(QEL_FLAG(user_language).load());
    // The language is chosen once for all texts, by whether a string table exists for it, not
    // string by string.
    if (!data.GetEntry(system::util::XdbfSection::kSectionStringTable,
                       static_cast<std::uint64_t>(language))) {
      language = data.default_language();
    }
    auto text = [&](std::uint16_t string_id) {
      return string::to_utf16_lossy(data.GetStringTableEntry(language, string_id));
    };
    for (const system::util::XdbfAchievementTableEntry& entry : data.GetAchievements()) {
      AchievementDetails details;
      details.id = entry.id();
      details.label = text(entry.label_id());
      details.description = text(entry.description_id());
      details.unachieved = text(entry.unachieved_id());
      details.image_id = entry.image_id();
      details.gamerscore = entry.gamerscore();
      details.flags = entry.flags();
      enumerator->AppendItem(std::move(details));
    }
  }
  // The handle keeps the enumerator alive until the guest closes it.
  *handle = enumerator->handle();
  return X_ERROR_SUCCESS;
}

QEL_EXPORT(XamUserCreateAchievementEnumerator, XamUserCreateAchievementEnumerator_entry);

}  // namespace qel::kernel::xam
