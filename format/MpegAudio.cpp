#include "format/MpegAudio.h"

namespace quillop::audio {

std::optional<TFrameHeader> TFrameHeader::Parse(const uint8_t*) { return std::nullopt; }

uint32_t TAudioInfo::AverageBitrateKbps() const { return 0; }
std::optional<double> TAudioInfo::HeaderSeconds() const { return std::nullopt; }
bool TAudioInfo::SameFormat(const TAudioInfo& other) const {
  return SampleRate == other.SampleRate && Channels == other.Channels && Version == other.Version &&
         Layer == other.Layer;
}

struct TAudioScanner::State {
  uint64_t Limit = 0;
};

TAudioScanner::TAudioScanner(uint64_t limit) : FState(std::make_unique<State>()) {
  FState->Limit = limit;
}
TAudioScanner::~TAudioScanner() = default;
TAudioScanner::TAudioScanner(TAudioScanner&&) noexcept = default;
TAudioScanner& TAudioScanner::operator=(TAudioScanner&&) noexcept = default;
void TAudioScanner::Feed(const uint8_t*, size_t) {}
bool TAudioScanner::Full() const { return false; }
TAudioInfo TAudioScanner::Finish() { return {}; }

TAudioInfo ScanAudio(const uint8_t* data, size_t size) {
  TAudioScanner scanner;
  scanner.Feed(data, size);
  return scanner.Finish();
}

std::optional<double> EstimatedSeconds(const TAudioInfo&, uint64_t) { return std::nullopt; }

}  // namespace quillop::audio
