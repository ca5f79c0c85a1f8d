/* tarvelmint_verify.c - the checking core; tarvelmint_verify.h is its manual. */
#include "tarvelmint_verify.h"

#include <string.h>

#ifndef TMV_CRC_TABLE
#define TMV_CRC_TABLE 16
#endif

#define LAYOUT_FLAGS (TMV_CRC32 | TMV_BIG | TMV_TRAILER)
#define FINISHED 0x80u       /* tmv_finish was called */
#define SIZE_KNOWN 0x40u     /* tmv_expect was called */
#define CRC_POLY 0xedb88320u /* reflected */

uint32_t tmv_sum32(uint32_t sum, const unsigned char* data, size_t size) {
  while (size-- > 0) sum += *data++;
  return sum;
}

#if defined(TMV_CRC32_EXTERN)
uint32_t TMV_CRC32_EXTERN(uint32_t crc, const unsigned char* data, size_t size);
uint32_t tmv_crc32(uint32_t crc, const unsigned char* data, size_t size) {
  return TMV_CRC32_EXTERN(crc, data, size);
}
#elif TMV_CRC_TABLE == 256
/* Entry i: the CRC register after shifting byte i through it. */
#define T1(i) (((i)&1u) ? ((i) >> 1) ^ CRC_POLY : (i) >> 1)
#define T2(i) ((T1(i) & 1u) ? (T1(i) >> 1) ^ CRC_POLY : T1(i) >> 1)
#define T3(i) ((T2(i) & 1u) ? (T2(i) >> 1) ^ CRC_POLY : T2(i) >> 1)
#define T4(i) ((T3(i) & 1u) ? (T3(i) >> 1) ^ CRC_POLY : T3(i) >> 1)
#define T5(i) ((T4(i) & 1u) ? (T4(i) >> 1) ^ CRC_POLY : T4(i) >> 1)
#define T6(i) ((T5(i) & 1u) ? (T5(i) >> 1) ^ CRC_POLY : T5(i) >> 1)
#define T7(i) ((T6(i) & 1u) ? (T6(i) >> 1) ^ CRC_POLY : T6(i) >> 1)
#define T8(i) ((T7(i) & 1u) ? (T7(i) >> 1) ^ CRC_POLY : T7(i) >> 1)
#define R4(i) T8((i) + 0u), T8((i) + 1u), T8((i) + 2u), T8((i) + 3u)
#define R16(i) R4(i), R4((i) + 4u), R4((i) + 8u), R4((i) + 12u)
#define R64(i) R16(i), R16((i) + 16u), R16((i) + 32u), R16((i) + 48u)
static const uint32_t crc_table[256] = {R64(0u), R64(64u), R64(128u), R64(192u)};

uint32_t tmv_crc32(uint32_t crc, const unsigned char* data, size_t size) {
  crc = ~crc;
  while (size-- > 0) crc = (crc >> 8) ^ crc_table[(crc ^ *data++) & 0xffu];
  return ~crc;
}
#elif TMV_CRC_TABLE == 16
/* Entry i: the CRC register after shifting the 4 bits of i through it. */
static const uint32_t crc_table[16] = {0x00000000u, 0x1db71064u, 0x3b6e20c8u, 0x26d930acu,
                                       0x76dc4190u, 0x6b6b51f4u, 0x4db26158u, 0x5005713cu,
                                       0xedb88320u, 0xf00f9344u, 0xd6d6a3e8u, 0xcb61b38cu,
                                       0x9b64c2b0u, 0x86d3d2d4u, 0xa00ae278u, 0xbdbdf21cu};

uint32_t tmv_crc32(uint32_t crc, const unsigned char* data, size_t size) {
  crc = ~crc;
  while (size-- > 0) {
    crc ^= *data++;
    crc = (crc >> 4) ^ crc_table[crc & 15u];
    crc = (crc >> 4) ^ crc_table[crc & 15u];
  }
  return ~crc;
}
#elif TMV_CRC_TABLE == 0
uint32_t tmv_crc32(uint32_t crc, const unsigned char* data, size_t size) {
  int bit;
  crc = ~crc;
  while (size-- > 0) {
    crc ^= *data++;
    for (bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (CRC_POLY & (0u - (crc & 1u)));
  }
  return ~crc;
}
#else
#error "TMV_CRC_TABLE is 0, 16 or 256"
#endif

static uint32_t checksum(const tmv_verifier* v, uint32_t sum, const unsigned char* data,
                         size_t size) {
  return (v->flags & TMV_CRC32) ? tmv_crc32(sum, data, size) : tmv_sum32(sum, data, size);
}

/* Whether the 4 bytes hold `sum` in the layout's byte order. */
static int stored_is(const tmv_verifier* v, const unsigned char* b, uint32_t sum) {
  uint32_t value =
      (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  if (v->flags & TMV_BIG) {
    value = value >> 24 | (value >> 8 & 0xff00u) | (value << 8 & 0xff0000u) | value << 24;
  }
  return value == sum;
}

static tmv_size hold_back(const tmv_verifier* v) {
  return (v->section ? 4u : 0u) + ((v->flags & TMV_TRAILER) ? 4u : 0u);
}

static int stop(tmv_verifier* v, int status) {
  v->status = (unsigned char)status;
  return status;
}

/* The buffer's chunk of `length` bytes is complete, and v->stored holds its stored checksum:
 * compares them, hands the chunk out and adds it to the image checksum; the record after it
 * comes next. */
static int end_record(tmv_verifier* v, tmv_size length) {
  v->chunk_sum = checksum(v, 0, v->buffer, (size_t)length);
  if (!stored_is(v, v->stored, v->chunk_sum)) {
    v->fill = length;
    return stop(v, TMV_BAD_RECORD);
  }
  if (v->write(v->context, tmv_image_offset(v), v->buffer, (size_t)length) != 0) {
    return stop(v, TMV_REFUSED);
  }
  v->image_sum = checksum(v, v->image_sum, v->buffer, (size_t)length);
  ++v->chunk;
  v->fill = 0;
  return TMV_OK;
}

/* Bytes known not to end the file, so their place in the record says what they are. */
static int settle(tmv_verifier* v, const unsigned char* data, size_t size) {
  const tmv_size section = v->section;
  while (size > 0) {
    size_t take = size;
    if (section == 0) {
      if (v->write(v->context, v->fill, data, take) != 0) return stop(v, TMV_REFUSED);
      v->image_sum = checksum(v, v->image_sum, data, take);
    } else if (v->fill < section) {
      if (section - v->fill < take) take = (size_t)(section - v->fill);
      memcpy(v->buffer + v->fill, data, take);
    } else {
      if (section + 4u - v->fill < take) take = (size_t)(section + 4u - v->fill);
      memcpy(v->stored + (v->fill - section), data, take);
    }
    v->fill += take;
    data += take;
    size -= take;
    if (section != 0 && v->fill == section + 4u && end_record(v, section) != TMV_OK) {
      return v->status;
    }
  }
  return TMV_OK;
}

int tmv_init(tmv_verifier* v, unsigned flags, tmv_size section, unsigned char* buffer,
             tmv_write_fn write, void* context) {
  memset(v, 0, sizeof *v);
  v->write = write;
  v->context = context;
  v->buffer = buffer;
  v->section = section;
  v->flags = (unsigned char)(flags & LAYOUT_FLAGS);
  if ((flags & ~LAYOUT_FLAGS) != 0 || section >= ((tmv_size)1 << (sizeof(tmv_size) * 8 - 1)) ||
      (section != 0 && buffer == NULL)) {
    return stop(v, TMV_BAD_CALL);
  }
  return TMV_OK;
}

int tmv_expect(tmv_verifier* v, tmv_size file_size) {
  if (v->status != TMV_OK) return v->status;
  if (v->file_bytes != 0 || (v->flags & FINISHED)) return stop(v, TMV_BAD_CALL);
  v->expected = file_size;
  v->flags |= SIZE_KNOWN;
  return TMV_OK;
}

int tmv_feed(tmv_verifier* v, const void* data, size_t size) {
  const unsigned char* bytes = (const unsigned char*)data;
  const tmv_size hold = hold_back(v);
  int status = v->status;
  if (status != TMV_OK) return status;
  if (v->flags & FINISHED) return stop(v, TMV_BAD_CALL);
  if ((v->flags & SIZE_KNOWN) && size > v->expected - v->file_bytes) {
    size = (size_t)(v->expected - v->file_bytes);
    status = TMV_TOO_LONG;
  }
  while (size > 0) {
    const tmv_size held = v->file_bytes < hold ? v->file_bytes : hold;
    if (held == hold && size >= hold) {
      /* The piece refills the window: all but its last `hold` bytes do not end the file. */
      v->file_bytes += size;
      if (settle(v, v->held, (size_t)hold) != TMV_OK ||
          settle(v, bytes, size - (size_t)hold) != TMV_OK) {
        return v->status;
      }
      memcpy(v->held, bytes + (size - (size_t)hold), (size_t)hold);
      break;
    }
    /* One byte into the window; when it is full, its first byte leaves it. */
    if (held == hold) {
      unsigned char rest[sizeof v->held]; /* memcpy through it: no memmove */
      if (settle(v, v->held, 1) != TMV_OK) return v->status;
      memcpy(rest, v->held + 1, (size_t)hold - 1u);
      memcpy(v->held, rest, (size_t)hold - 1u);
    }
    v->held[held == hold ? hold - 1u : held] = *bytes++;
    ++v->file_bytes;
    --size;
  }
  return stop(v, status);
}

int tmv_finish(tmv_verifier* v) {
  const tmv_size trailer = (v->flags & TMV_TRAILER) ? 4u : 0u;
  const tmv_size hold = hold_back(v);
  size_t before_trailer;
  if (v->status != TMV_OK) return v->status;
  if (v->flags & FINISHED) return stop(v, TMV_BAD_CALL);
  v->flags |= FINISHED;
  if (v->file_bytes < trailer || ((v->flags & SIZE_KNOWN) && v->file_bytes < v->expected)) {
    return stop(v, TMV_TOO_SHORT);
  }
  /* The held bytes: the last checksum (with chunks), then the trailer. */
  before_trailer = (size_t)((v->file_bytes < hold ? v->file_bytes : hold) - trailer);
  if (v->section != 0 && v->file_bytes != trailer) {
    /* The file fits when the held bytes before the trailer are the checksum of the chunk
     * being read; otherwise they are read by place like any others, which may still end a
     * record before the file ends where none can. */
    if (before_trailer == 4u && v->fill != 0 && v->fill <= v->section) {
      memcpy(v->stored, v->held, 4);
      if (end_record(v, v->fill) != TMV_OK) return v->status;
    } else {
      if (settle(v, v->held, before_trailer) != TMV_OK) return v->status;
      return stop(v, TMV_BAD_SIZE);
    }
  }
  if (trailer && !stored_is(v, v->held + before_trailer, v->image_sum)) {
    memcpy(v->stored, v->held + before_trailer, 4);
    return stop(v, TMV_BAD_TRAILER);
  }
  return TMV_OK;
}
