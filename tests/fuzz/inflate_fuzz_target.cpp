#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/data/zlib_stream.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_targets.h"

namespace quillbox::fuzz {
namespace {

// Deflate expands at most 258 bytes per bit pair it reads (1032:1); a stored block's
// header and the zlib or gzip wrapper add a few bytes, never a chunk.
constexpr uint64_t kLargestExpansion = 1032;

// Thrown by the sink once the output has passed what the input could expand to: the
// decoder would otherwise produce without end.
struct OutputUnbounded {};

// What one decoding left behind: the output's length and hash, and how it ended.
struct Decoded {
  uint64_t length = 0;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  bool finished = false;
  std::optional<std::string> write_error;   // the error of a Write, if any
  std::optional<std::string> finish_error;  // the error of Finish, if any
};

Decoded Decode(std::string_view input, const std::vector<size_t>& pieces,
               std::vector<std::string>& findings) {
  Decoded decoded;
  const uint64_t bound = kLargestExpansion * input.size() + ftp::kZLibChunkSize;
  const ftp::ZlibSink sink = [&](std::string_view chunk) {
    if (chunk.empty()) findings.push_back("the decoder handed on an empty piece");
    if (chunk.size() > ftp::kZLibChunkSize) {
      findings.push_back("an output piece of " + std::to_string(chunk.size()) + " bytes");
    }
    for (const char c : chunk) {
      decoded.hash = (decoded.hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    decoded.length += chunk.size();
    if (decoded.length > bound) throw OutputUnbounded{};
  };
  ftp::ZlibInflater inflater;
  try {
    size_t at = 0;
    for (const size_t piece : pieces) {
      inflater.Write(input.substr(at, piece), sink);
      at += std::min(piece, input.size() - at);
    }
  } catch (const ftp::ZlibError& error) {
    decoded.write_error = error.what();
  } catch (const OutputUnbounded&) {
    findings.push_back("the output passed " + std::to_string(bound) + " bytes");
    return decoded;
  }
  decoded.finished = inflater.Finished();
  // An upload that failed midway is not finished; one that read to its end is.
  if (decoded.write_error) return decoded;
  try {
    inflater.Finish();
  } catch (const ftp::ZlibError& error) {
    decoded.finish_error = error.what();
  }
  if (decoded.finished == decoded.finish_error.has_value()) {
    findings.push_back(
        "Finish disagrees with Finished: " + decoded.finish_error.value_or("no error") +
        ", finished " + (decoded.finished ? "yes" : "no"));
  }
  return decoded;
}

}  // namespace

std::vector<std::string> RunInflateInput(const uint8_t* data, size_t size) {
  std::vector<std::string> findings;
  if (size == 0) return findings;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const Decoded whole = Decode(input, {input.size()}, findings);
    const Decoded split = Decode(input, PieceSizes(data[0], input.size()), findings);
    if (whole.write_error.has_value() != split.write_error.has_value() ||
        whole.finish_error.has_value() != split.finish_error.has_value()) {
      findings.push_back("split input ends otherwise: " +
                         split.write_error.value_or(split.finish_error.value_or("no error")) +
                         " against " +
                         whole.write_error.value_or(whole.finish_error.value_or("no error")));
    } else if (!whole.write_error && (whole.length != split.length || whole.hash != split.hash)) {
      findings.push_back("split input decodes to other bytes: " + std::to_string(split.length) +
                         " against " + std::to_string(whole.length));
    }
  } catch (const std::exception& error) {
    findings.push_back(std::string("unexpected error: ") + error.what());
  }
  return findings;
}

}  // namespace quillbox::fuzz
