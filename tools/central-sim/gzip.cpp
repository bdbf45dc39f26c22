/*
 * Compresses and expands whole gzip buffers in memory with zlib.
 */
#include "tools/central-sim/gzip.h"

#include <zlib.h>

#include <cstring>

namespace palvenor::centralsim {

std::string GzipCompress(std::string_view data) {
  z_stream zs;
  // Zeroed allocator fields make zlib use its default allocator.
  std::memset(&zs, 0, sizeof zs);
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the largest possible output, so one deflate call with Z_FINISH is enough.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Even empty input compresses to a gzip header and trailer, so an empty result means failure.
  return rc == Z_STREAM_END ? out : std::string();
}

Result<std::string> GzipDecompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail("gzip: invalid data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Input is used up and the buffer still has room, so the end of the stream is missing. A full
    // buffer may have more output waiting, so the loop goes on.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("gzip: truncated data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace palvenor::centralsim
