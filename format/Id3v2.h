// What a person reads in an ID3v2 tag: its frames, and the title, artist and album of the
// track. Versions 2.2 to 2.4, the four text encodings, unsynchronisation; compressed and
// encrypted frames are passed over. Bytes in, no I/O, memory bounded whatever the tag
// says of its sizes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

// A track's names as its tags give them; each empty when they give none.
struct TTrackTags {
  String Title;
  String Artist;
  String Album;

  // Each field that is empty here taken from `other`.
  void FillFrom(const TTrackTags& other);
};

// What a person would lose with an ID3v2 tag: how many frames it holds, and the track's
// names (TIT2, TPE1, TALB; TT2, TP1, TAL in version 2.2; of several strings, version
// 2.4's, the first).
struct TId3v2Summary : TTrackTags {
  int Frames = 0;
};

// Reads the ID3v2 tag that opens a stream fed to it in successive pieces of any size,
// from the stream's first byte. It keeps at most MaxKeptText bytes of each of the three
// frames it reads, and nothing of the others, whatever their size.
class TId3v2Reader {
 public:
  static constexpr size_t MaxKeptText = 16 * 1024;

  void Feed(const uint8_t* data, size_t size);
  // True once the tag has ended, or the stream has shown that it opens none: further
  // bytes are not wanted.
  bool Done() const { return FState == TState::Done; }
  // The tag, from the bytes fed (a frame they cut short is not counted); nothing when
  // they open no ID3v2 tag.
  std::optional<TId3v2Summary> Finish() const;

 private:
  enum class TState : uint8_t { Header, ExtendedSize, ExtendedBody, FrameHeader, FrameBody, Done };
  enum class TField : uint8_t { None, Title, Artist, Album };

  // Bytes of the tag after its header, unsynchronisation undone where the whole tag has it.
  void TakeDecoded(const uint8_t* data, size_t size);
  // Bytes into FBytes until it holds `want`; true once it does.
  bool Collect(const uint8_t*& data, size_t& size, size_t want);
  void HeaderComplete();
  void FrameHeaderComplete();
  void FrameComplete();
  // The name the current frame gives (FField is not None).
  String& Target();

  TState FState = TState::Header;
  std::vector<uint8_t> FBytes;  // a header being collected, or the kept bytes of a frame
  bool FIsTag = false;
  int FVersion = 0;
  uint8_t FTagFlags = 0;
  uint64_t FRawLeft = 0;    // bytes of the tag still to come, counted as stored
  bool FUnsync = false;     // the whole tag unsynchronised (versions 2.2 and 2.3)
  bool FLastWasFF = false;  // so a 0x00 after 0xFF is dropped, across pieces too
  uint64_t FLeft = 0;       // bytes of the extended header or the frame still to come
  TField FField = TField::None;
  uint8_t FFrameFlags = 0;  // the frame's format flags (its second flag byte)
  TId3v2Summary FSummary;
};

// The tag that opens `tag`, or nothing when the bytes open no ID3v2 tag.
std::optional<TId3v2Summary> SummarizeId3v2(const uint8_t* tag, size_t size);

}  // namespace quillop
