// Random access to a remote blob over one seekable stream and a 32 KiB
// buffer: adjacent reads share one response, any other offset seeks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/io.h"

namespace korvane::registry {

class bufferedReaderAt : public base::ReaderAtCloser {
 public:
  static constexpr size_t kBufferSize = 32768;

  bufferedReaderAt(std::unique_ptr<base::ReadSeekCloser> readCloser, int64_t size);

  size_t ReadAt(std::span<uint8_t> buf, int64_t off, base::Error* err) override;
  int64_t Size() const override { return size_; }
  base::Error Close() override;

 private:
  // A buffered reader over the stream (the buffer stays across resets).
  size_t BufRead(std::span<uint8_t> p, base::Error* err);
  void BufReset(base::Reader* src);

  std::unique_ptr<base::ReadSeekCloser> readCloser_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  base::Error pending_;
  base::Reader* src_ = nullptr;

  int64_t currOff_ = 0;
  int64_t size_;
};

std::unique_ptr<bufferedReaderAt> newBufferedReaderAt(std::unique_ptr<base::ReadSeekCloser> readCloser,
                                                      int64_t size);

}  // namespace korvane::registry
