// Fuzz target: the ID3 tag readers over arbitrary bytes, as an entry's first and last bytes.
// The ID3v2 tag fed whole and in pieces whose sizes the input itself gives must read the
// same; what is kept stays within its bound; and a CUE sheet of the names read holds
// exactly its own lines, whatever the names hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/CueSheet.h"
#include "format/Id3v1.h"
#include "format/Id3v2.h"

using namespace quillop;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const std::optional<TId3v2Summary>& a, const std::optional<TId3v2Summary>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Frames == b->Frames && a->Title == b->Title && a->Artist == b->Artist &&
                a->Album == b->Album);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto whole = SummarizeId3v2(data, size);

  // Pieces of 1 to 256 bytes, each size read from the byte where the piece starts.
  TId3v2Reader pieces;
  for (size_t at = 0; at < size && !pieces.Done();) {
    const size_t piece = std::min<size_t>(size - at, 1 + data[at]);
    pieces.Feed(data + at, piece);
    at += piece;
  }
  Check(Same(pieces.Finish(), whole));

  TTrackTags names;
  if (whole) {
    Check(whole->Frames >= 0 && static_cast<size_t>(whole->Frames) <= size / 6);
    for (const String* name : {&whole->Title, &whole->Artist, &whole->Album})
      Check(name->size() <= TId3v2Reader::MaxKeptText);
    names = *whole;
  }
  if (const auto trailer = ReadId3v1(data, size)) {
    Check(size >= Id3v1Length);
    names.FillFrom(*trailer);
  }

  const TCueSheet sheet{u"mix.mp3", names.Album, names.Artist, {{names.Title, names.Artist, 0}}};
  const std::string text = RenderCueSheet(sheet);
  // The mark, FILE, TRACK, its TITLE and INDEX; the album's TITLE; both PERFORMERs.
  const size_t lines = 5 + (names.Album.empty() ? 0 : 1) + (names.Artist.empty() ? 0 : 2);
  Check(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == lines);
  return 0;
}
