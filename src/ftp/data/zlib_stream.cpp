/*
 * Compresses and decompresses data in pieces, handing the output to a sink one buffer at a time. A
 * deflater takes Write calls and then one Finish, which flushes what zlib still holds. An inflater
 * picks the format from the first two bytes, and its Finish only checks that the data was
 * complete. ZlibStream ends the zlib record that either of them initialised.
 */
#include "ftp/data/zlib_stream.h"

#include <algorithm>
#include <cassert>

namespace quillbox::ftp {

namespace {

// zlib counts in uInt: hand it large inputs in pieces.
constexpr size_t kLargestPiece = size_t{1} << 30;

std::string ZLibMessage(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return std::string("ZLib error: ") + stream.msg;
  switch (code) {
    case Z_STREAM_ERROR:
      return "ZLib error: invalid compression settings";
    case Z_DATA_ERROR:
      return "ZLib error: invalid compressed data";
    case Z_MEM_ERROR:
      return "ZLib error: out of memory";
    case Z_VERSION_ERROR:
      return "ZLib error: incompatible library version";
    case Z_NEED_DICT:
      return "ZLib error: compressed data needs a preset dictionary";
    default:
      return "ZLib error: code " + std::to_string(code);
  }
}

// The low four bits name the method and the high four the window size, at most 7 for 32 KiB; both
// bytes as one big-endian number must divide by 31. 0x78 0x9c passes: 30876 is 31 times 996.
bool IsZLibHeader(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

bool IsGzipHeader(unsigned char id1, unsigned char id2) { return id1 == 0x1f && id2 == 0x8b; }

void Emit(const char* buffer, const z_stream& stream, const ZlibSink& sink) {
  const size_t produced = kZLibChunkSize - stream.avail_out;
  if (produced > 0) sink(std::string_view(buffer, produced));
}

}  // namespace

ZlibStream::~ZlibStream() {
  // zlib holds nothing for a record whose init call failed or never ran.
  if (!initialised_) return;
  try {
    if (kind_ == Kind::Deflate) {
      library_->DeflateEnd(&stream_);
    } else {
      library_->InflateEnd(&stream_);
    }
  } catch (const ZlibError&) {
    // Not reachable: the end function was looked up before the record was
    // initialised.
  }
}

ZlibDeflater::ZlibDeflater(const ZlibSettings& settings, ZlibLibrary& library)
    : library_(library),
      stream_(std::make_unique<ZlibStream>(library, ZlibStream::Kind::Deflate)),
      buffer_(std::make_unique<char[]>(kZLibChunkSize)) {
  library_.RequireDeflate();
  const int code =
      library_.DeflateInit2(stream_->Get(), settings.level_, Z_DEFLATED, settings.window_bits_,
                            settings.mem_level_, settings.strategy_);
  if (code != Z_OK) throw ZlibError(ZLibMessage(*stream_->Get(), code));
  stream_->MarkInitialised();
}

void ZlibDeflater::Run(int flush, const ZlibSink& sink) {
  z_stream& stream = *stream_->Get();
  int code;
  // With Z_FINISH the loop runs until zlib reports the end; otherwise a full buffer means more
  // output may wait, and space left over means the input is used up.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer_.get());
    stream.avail_out = kZLibChunkSize;
    code = library_.Deflate(&stream, flush);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the last
    // output filled the buffer exactly.
    if (code == Z_STREAM_ERROR) throw ZlibError(ZLibMessage(stream, code));
    Emit(buffer_.get(), stream, sink);
  } while (flush == Z_FINISH ? code != Z_STREAM_END : stream.avail_out == 0);
}

void ZlibDeflater::Write(std::string_view input, const ZlibSink& sink) {
  assert(!finished_);
  while (!input.empty()) {
    const size_t piece = std::min(input.size(), kLargestPiece);
    z_stream& stream = *stream_->Get();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(piece);
    // Run returns only once the piece is consumed, so the next piece can replace it.
    Run(Z_NO_FLUSH, sink);
    input.remove_prefix(piece);
  }
}

void ZlibDeflater::Finish(const ZlibSink& sink) {
  assert(!finished_);
  z_stream& stream = *stream_->Get();
  stream.next_in = nullptr;
  stream.avail_in = 0;
  Run(Z_FINISH, sink);
  finished_ = true;
}

ZlibInflater::ZlibInflater(ZlibLibrary& library)
    : library_(library), buffer_(std::make_unique<char[]>(kZLibChunkSize)) {
  library_.RequireInflate();
}

void ZlibInflater::Start(int window_bits) {
  stream_ = std::make_unique<ZlibStream>(library_, ZlibStream::Kind::Inflate);
  const int code = library_.InflateInit2(stream_->Get(), window_bits);
  if (code != Z_OK) throw ZlibError(ZLibMessage(*stream_->Get(), code));
  stream_->MarkInitialised();
}

void ZlibInflater::Write(std::string_view input, const ZlibSink& sink) {
  if (finished_) return;
  if (stream_ == nullptr) {
    // The first two bytes may arrive in separate calls; a single byte waits in probe_ until the
    // next Write.
    const size_t wanted = std::min(input.size(), 2 - probe_.size());
    probe_.append(input.substr(0, wanted));
    input.remove_prefix(wanted);
    if (probe_.size() < 2) return;
    const auto first = static_cast<unsigned char>(probe_[0]);
    const auto second = static_cast<unsigned char>(probe_[1]);
    // 15 expects a zlib header, adding 16 expects gzip and a negative value means raw deflate,
    // each with a 32 KiB window.
    if (IsZLibHeader(first, second)) {
      Start(15);
    } else if (IsGzipHeader(first, second)) {
      Start(16 + 15);
    } else {
      Start(-15);
    }
    // The probed bytes belong to the data, so they go in before the rest.
    Run(probe_, sink);
  }
  Run(input, sink);
}

void ZlibInflater::Run(std::string_view input, const ZlibSink& sink) {
  z_stream& stream = *stream_->Get();
  while (!finished_) {
    const size_t piece = std::min(input.size(), kLargestPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(piece);
    stream.next_out = reinterpret_cast<Bytef*>(buffer_.get());
    stream.avail_out = kZLibChunkSize;
    const int code = library_.Inflate(&stream, Z_NO_FLUSH);
    // avail_in is what zlib left unread: of a 100-byte piece with 40 left, 60 are dropped and 40
    // offered again.
    input.remove_prefix(piece - stream.avail_in);
    if (code == Z_STREAM_END) {
      finished_ = true;
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
      throw ZlibError(ZLibMessage(stream, code));
    }
    // Also reached once finished_ is set, so the last output still gets to the sink.
    Emit(buffer_.get(), stream, sink);
    // More output may wait inside zlib when the buffer came back full.
    if (input.empty() && stream.avail_out != 0) break;
  }
}

// Returns quietly only when the end of the stream was seen; one lone byte already counts as data
// that ended early.
void ZlibInflater::Finish() {
  if (finished_) return;
  if (stream_ == nullptr && probe_.empty()) throw ZlibError("ZLib error: no compressed data");
  throw ZlibError("ZLib error: compressed data ended early");
}

// Empty input still gives a complete compressed stream, because Finish writes it.
std::string ZCompress(std::string_view input, const ZlibSettings& settings, ZlibLibrary& library) {
  std::string output;
  const ZlibSink append = [&output](std::string_view chunk) { output.append(chunk); };
  ZlibDeflater deflater(settings, library);
  deflater.Write(input, append);
  deflater.Finish(append);
  return output;
}

}  // namespace quillbox::ftp
