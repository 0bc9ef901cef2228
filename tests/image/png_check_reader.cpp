/*
 * Parses a PNG held in memory into RGBA pixels, and records which filter each row used so that
 * tests can check that too. One pass over the chunks checks framing and CRCs, takes the dimensions
 * from IHDR and joins the IDAT payloads into one zlib stream. Only after IEND is that stream
 * inflated, its size being known from the header, and the rows are then unfiltered from the top
 * down, since each may depend on the one above. The first failed check ends the read with a
 * message in error, which stays empty on success.
 */
#include "png_check_reader.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace {

uint32_t check_u32(const uint8_t *p) {
    // Big-endian. The casts come before the shifts because a byte of 0x80 or more, promoted to
    // int, would reach the sign bit when shifted by 24.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

png_check_image check_fail(std::string what) {
    // Starts from an empty image, so a failure found midway carries no partly decoded size, pixels
    // or filter counts.
    png_check_image out = {};
    out.error = std::move(what);
    return out;
}

// The Paeth predictor as PNG defines it: the neighbour nearest to left + above - upper left,
// preferring left, then above, on ties.
int check_paeth(int a, int b, int c) {
    // Signed, since p runs from -255 to 510. With a = 10, b = 20, c = 15, p is 15 and the
    // distances are 5, 5 and 0, so c is chosen.
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Inflates a raw deflate stream that must end exactly at the end of its input minus the
// four Adler-32 bytes, which must match the data.
std::string check_inflate(const std::vector<uint8_t> &zdata, size_t expected,
                          std::vector<uint8_t> *out) {
    // Two header bytes and four of Adler-32; anything shorter would make body below wrap around.
    if (zdata.size() < 6) {
        return "zlib stream too short";
    }
    const unsigned cmf = zdata[0];
    const unsigned flg = zdata[1];
    // Method 8 (deflate), a window of at most 32 KiB, a header divisible by 31 and no preset
    // dictionary. For example 0x78 0x9c gives 30876 = 31 * 996.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
        return "bad zlib header";
    }
    out->assign(expected + 1, 0);  // one spare byte shows data past the expected size
    z_stream z = {};
    // Negative window bits select raw deflate, so zlib neither parses the header nor verifies the
    // Adler-32; both are checked here by hand.
    if (inflateInit2(&z, -15) != Z_OK) {
        return "inflateInit2 failed";
    }
    const size_t body = zdata.size() - 6;
    z.next_in = const_cast<Bytef *>(zdata.data() + 2);
    z.avail_in = static_cast<uInt>(body);
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    const int status = inflate(&z, Z_FINISH);
    const size_t produced = z.total_out;
    const size_t consumed = z.total_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
        return "inflate: " + std::to_string(status) + (z.msg ? std::string(" ") + z.msg : "");
    }
    if (consumed != body) {
        return "bytes between the deflate stream and the Adler-32";
    }
    // One byte too many fits in the spare byte and is caught here; more than that fills the buffer
    // before the stream ends and fails the status check above.
    if (produced != expected) {
        return "inflated " + std::to_string(produced) + " bytes, expected " +
               std::to_string(expected);
    }
    out->resize(expected);
    const uint32_t stored = check_u32(zdata.data() + zdata.size() - 4);
    const uint32_t actual = static_cast<uint32_t>(
        adler32(adler32(0, nullptr, 0), out->data(), static_cast<uInt>(expected)));
    if (stored != actual) {
        return "Adler-32 mismatch";
    }
    return "";
}

}  // namespace

png_check_image png_check_read(const uint8_t *bytes, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || std::memcmp(bytes, signature, 8) != 0) {
        return check_fail("bad signature");
    }
    png_check_image img = {};
    std::vector<uint8_t> zdata;
    bool have_header = false;
    bool idat_done = false;  // an IDAT run has ended
    bool have_end = false;
    size_t at = 8;
    while (at < size) {
        // Tested before the framing, so that even a single trailing byte is reported as such.
        if (have_end) {
            return check_fail("bytes after IEND");
        }
        // Length, type and CRC take four bytes each. This also keeps size - at - 12 below from
        // wrapping.
        if (size - at < 12) {
            return check_fail("truncated chunk");
        }
        const uint32_t length = check_u32(bytes + at);
        if (length > 0x7fffffffu || length > size - at - 12) {
            return check_fail("chunk length past the end");
        }
        const std::string type(reinterpret_cast<const char *>(bytes + at + 4), 4);
        const uint8_t *data = bytes + at + 8;
        // The CRC covers the type and the data but not the length field.
        const uint32_t crc =
            static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes + at + 4, length + 4));
        if (crc != check_u32(data + length)) {
            return check_fail("CRC mismatch in " + type);
        }
        if (!have_header && type != "IHDR") {
            return check_fail("first chunk is " + type);
        }
        if (type == "IHDR") {
            if (have_header || length != 13) {
                return check_fail("bad IHDR");
            }
            have_header = true;
            img.width = check_u32(data);
            img.height = check_u32(data + 4);
            img.colour_type = data[9];
            if (img.width == 0 || img.height == 0 || img.width > 0x7fffffffu ||
                img.height > 0x7fffffffu || data[8] != 8 ||
                (img.colour_type != 2 && img.colour_type != 6) || data[10] != 0 || data[11] != 0 ||
                data[12] != 0) {
                return check_fail("IHDR outside 8-bit RGB/RGBA, not interlaced");
            }
        } else if (type == "IDAT") {
            if (idat_done) {
                return check_fail("IDAT chunks not together");
            }
            zdata.insert(zdata.end(), data, data + length);
        } else if (type == "IEND") {
            if (length != 0) {
                return check_fail("IEND with data");
            }
            have_end = true;
        } else if (!(type[0] & 0x20)) {
            // Bit 0x20 of the first letter is its case: lower case, as in tEXt, marks an ancillary
            // chunk, which is skipped once its CRC has matched; upper case, as in PLTE, is
            // refused.
            return check_fail("unknown critical chunk " + type);
        }
        // Chunks ahead of the image data leave the flag alone, because zdata is still empty then.
        if (type != "IDAT" && !zdata.empty()) {
            idat_done = true;
        }
        at += 12 + size_t{length};
    }
    if (!have_end) {
        return check_fail("no IEND");
    }
    if (zdata.empty()) {
        return check_fail("no IDAT");
    }

    const size_t channels = img.colour_type == 2 ? 3 : 4;
    const size_t n = img.width * channels;
    std::vector<uint8_t> raw;
    // Each row is stored as a filter byte and n samples: 2 x 3 RGB pixels have n = 6 and inflate
    // to 21 bytes.
    const std::string inflated = check_inflate(zdata, (n + 1) * img.height, &raw);
    if (!inflated.empty()) {
        return check_fail(inflated);
    }

    // Undo the filters row by row; prev is the unfiltered row above (zeros above the top).
    std::vector<uint8_t> prev(n, 0);
    std::vector<uint8_t> cur(n);
    img.rgba.resize(size_t{img.width} * img.height * 4);
    for (uint32_t y = 0; y < img.height; y++) {
        const uint8_t *row = raw.data() + y * (n + 1);
        const unsigned type = row[0];
        // Must precede the count below, as filter_rows has just five entries.
        if (type > 4) {
            return check_fail("filter type " + std::to_string(type) + " in row " +
                              std::to_string(y));
        }
        img.filter_rows[type]++;
        img.filters += static_cast<char>('0' + type);
        for (size_t i = 0; i < n; i++) {
            // The left neighbour is the same channel one pixel back, already unfiltered in this
            // row; the first pixel has zeros to its left.
            const int a = i >= channels ? cur[i - channels] : 0;
            const int b = prev[i];
            const int c = i >= channels ? prev[i - channels] : 0;
            int pred = 0;
            switch (type) {
                case 1:
                    pred = a;
                    break;
                case 2:
                    pred = b;
                    break;
                case 3:
                    // Summed as int, so 200 and 100 average to 150 instead of wrapping at 256.
                    pred = (a + b) / 2;
                    break;
                case 4:
                    pred = check_paeth(a, b, c);
                    break;
                default:
                    break;
            }
            // Filters work modulo 256, which the cast provides: 250 + 10 is stored as 4.
            cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
        }
        uint8_t *dst = img.rgba.data() + size_t{y} * img.width * 4;
        for (uint32_t x = 0; x < img.width; x++) {
            dst[4 * x] = cur[channels * x];
            dst[4 * x + 1] = cur[channels * x + 1];
            dst[4 * x + 2] = cur[channels * x + 2];
            dst[4 * x + 3] = channels == 4 ? cur[channels * x + 3] : 255;
        }
        // The finished row becomes the one above. The old contents left in cur do no harm, since
        // the next row reads from it only bytes it has already written.
        std::swap(prev, cur);
    }
    return img;
}
