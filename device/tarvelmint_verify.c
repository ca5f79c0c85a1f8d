/* tarvelmint_verify.c - the checking core; tarvelmint_verify.h is its manual. */
#ifdef TMV_HOST
#include "tarvelmint_verify_host.h" /* tarvelmint-check's build: its names and hooks */
#else
#include "tarvelmint_verify.h"
#endif

#include <string.h>

#ifndef TMV_CRC_TABLE
#define TMV_CRC_TABLE 16
#endif

#define LAYOUT_FLAGS (TMV_CRC32 | TMV_BIG | TMV_TRAILER)
#define INIT_FLAGS (LAYOUT_FLAGS | TMV_EITHER_ORDER | TMV_AS_IT_COMES | TMV_FROM_BUFFER)
/* v->state beside TMV_TRAILER_GOOD: */
#define SIZE_KNOWN 0x01u /* tmv_expect was called */
#define FINISHED 0x02u   /* tmv_finish was called */
#define BAD_SEEN 0x04u   /* a bad record was reported and the run went on */
#define READY 0x5au      /* v->ready once tmv_init ran: never 0, so a zeroed struct fails */
#define SIZE_MAX_HELD ((tmv_size)-1)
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

/* The run's checksum over more bytes: the host's, or the kind's own loop. */
static uint32_t checksum(const tmv_verifier* v, uint32_t sum, const unsigned char* data,
                         size_t size) {
#ifdef TMV_HOST
  return tmv_host_update(v->context, sum, data, size);
#else
  return (v->flags & TMV_CRC32) ? tmv_crc32(sum, data, size) : tmv_sum32(sum, data, size);
#endif
}

/* The 4 stored bytes as a value, read big- or little-endian. */
static uint32_t stored_value(const unsigned char* b, int big) {
  return big ? (uint32_t)b[3] | (uint32_t)b[2] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[0] << 24
             : (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/* Whether the 4 bytes hold `sum` in the run's byte order. While the order is not told, either
 * order counts, and the first checksum that tells them apart decides it. */
static int stored_is(tmv_verifier* v, const unsigned char* b, uint32_t sum) {
  const uint32_t little = stored_value(b, 0);
  const uint32_t big = stored_value(b, 1);
  if (v->flags & TMV_EITHER_ORDER) {
    if ((little == sum) != (big == sum)) {
      v->flags =
          (unsigned char)((v->flags & ~(TMV_EITHER_ORDER | TMV_BIG)) | (big == sum ? TMV_BIG : 0u));
    }
    return little == sum || big == sum;
  }
  return ((v->flags & TMV_BIG) ? big : little) == sum;
}

static tmv_size hold_back(const tmv_verifier* v) {
  return (v->section ? 4u : 0u) + ((v->flags & TMV_TRAILER) ? 4u : 0u);
}

static int stop(tmv_verifier* v, int status) {
  v->status = (unsigned char)status;
  return status;
}

/* Image bytes to the write function (none without one). */
static int hand_out(tmv_verifier* v, tmv_size image_offset, const unsigned char* data,
                    size_t size) {
  if (v->write != NULL && v->write(v->context, image_offset, data, size) != 0) {
    return stop(v, TMV_REFUSED);
  }
  return TMV_OK;
}

/* Record v->chunk is complete: `length` chunk bytes at `chunk` (in the fed data or the
 * buffer; counted in v->image_bytes already), whose checksum is v->chunk_sum, and the 4 stored
 * bytes at `stored`. Compares them, hands a good chunk out (unless it went out as it came) or
 * reports a bad one, and goes on to the next record. */
static int end_record(tmv_verifier* v, const unsigned char* chunk, tmv_size length,
                      const unsigned char* stored) {
  if (!stored_is(v, stored, v->chunk_sum)) {
    if (stored != v->stored) memcpy(v->stored, stored, 4);
    v->record_bytes = length + 4u;
    if (v->report == NULL) return stop(v, TMV_BAD_RECORD);
    v->state |= BAD_SEEN;
    v->report(v->context, v);
  } else if (!(v->flags & TMV_AS_IT_COMES) &&
             hand_out(v, v->image_bytes - length, chunk, (size_t)length) != TMV_OK) {
    return v->status;
  }
  ++v->chunk;
  v->record_bytes = 0;
  v->chunk_sum = 0;
  return TMV_OK;
}

#ifdef TMV_HOST
/* Whether `count` whole records at `records`, their chunks' checksums in `sums`, are all good
 * in the order told: then they need no more than handing out. */
static int batch_good(const tmv_verifier* v, const unsigned char* records, size_t count,
                      const uint32_t* sums) {
  const size_t record = (size_t)v->section + 4u;
  const int big = (v->flags & TMV_BIG) != 0;
  size_t i;
  if (v->flags & TMV_EITHER_ORDER) return 0;
  for (i = 0; i < count; ++i) {
    if (stored_value(records + i * record + v->section, big) != sums[i]) return 0;
  }
  return 1;
}
#endif

/* Whole records at the start of `data`, read where they lie: no copy, and on the host a batch
 * of them checksummed in one call. The record being read is empty. Returns the bytes taken;
 * v->status says whether the run goes on. */
static size_t settle_records(tmv_verifier* v, const unsigned char* data, size_t size) {
  const tmv_size section = v->section;
  size_t taken = 0;
  while (size - taken >= section + 4u) {
#ifdef TMV_HOST
    uint32_t sums[TMV_HOST_BATCH];
    size_t count = (size_t)((size - taken) / (section + 4u));
    if (count > TMV_HOST_BATCH) count = TMV_HOST_BATCH;
    v->image_sum = tmv_host_records(v->context, v->image_sum, data + taken, count, sums);
    if (batch_good(v, data + taken, count, sums)) {
      /* The usual batch: every record good in the order told. */
      if ((v->flags & TMV_AS_IT_COMES) && v->write != NULL) {
        tmv_host_chunks(v->context, data + taken, count);
      }
      v->chunk += count;
      v->image_bytes += count * section;
      taken += count * ((size_t)section + 4u);
      continue;
    }
#else
    const size_t count = 1;
#endif
    size_t i;
    for (i = 0; i < count; ++i, taken += (size_t)section + 4u) {
      const unsigned char* chunk = data + taken;
#ifdef TMV_HOST
      v->chunk_sum = sums[i];
#else
      v->chunk_sum = checksum(v, 0, chunk, (size_t)section);
      v->image_sum = checksum(v, v->image_sum, chunk, (size_t)section);
#endif
      if ((v->flags & TMV_AS_IT_COMES) &&
          hand_out(v, v->image_bytes, chunk, (size_t)section) != TMV_OK) {
        return taken;
      }
      v->image_bytes += section;
      if (end_record(v, chunk, section, chunk + section) != TMV_OK) return taken;
    }
  }
  return taken;
}

/* Bytes known not to end the file, so their place in the record says what they are. */
static int settle(tmv_verifier* v, const unsigned char* data, size_t size) {
  const tmv_size section = v->section;
  if (section == 0 && size != 0) {
    if (hand_out(v, v->image_bytes, data, size) != TMV_OK) return v->status;
    v->image_sum = checksum(v, v->image_sum, data, size);
    v->image_bytes += size;
    return TMV_OK;
  }
  while (size > 0) {
    size_t take;
    if (v->record_bytes == 0 && !(v->flags & TMV_FROM_BUFFER)) {
      take = settle_records(v, data, size);
      if (v->status != TMV_OK) return v->status;
      data += take;
      size -= take;
      if (size == 0) break;
    }
    take = size;
    if (v->record_bytes < section) {
      if (section - v->record_bytes < take) take = (size_t)(section - v->record_bytes);
      v->chunk_sum = checksum(v, v->chunk_sum, data, take);
#ifndef TMV_HOST
      v->image_sum = checksum(v, v->image_sum, data, take);
#endif
      if (!(v->flags & TMV_AS_IT_COMES)) {
        memcpy(v->buffer + v->record_bytes, data, take);
      } else if (hand_out(v, v->image_bytes, data, take) != TMV_OK) {
        return v->status;
      }
      v->image_bytes += take;
    } else {
      if (section + 4u - v->record_bytes < take) take = (size_t)(section + 4u - v->record_bytes);
      memcpy(v->stored + (v->record_bytes - section), data, take);
    }
    v->record_bytes += take;
    data += take;
    size -= take;
    if (v->record_bytes == section + 4u) {
#ifdef TMV_HOST
      v->image_sum = tmv_host_join(v->context, v->image_sum, v->chunk_sum, section);
#endif
      if (end_record(v, v->buffer, section, v->stored) != TMV_OK) return v->status;
    }
  }
  return TMV_OK;
}

/* What a call returns before it does anything: TMV_BAD_CALL for a verifier tmv_init never
 * set up (a zeroed one included) or after tmv_finish, the status that ended the run, else
 * TMV_OK. Neither of the first two is written to v->status. */
static int entry_status(const tmv_verifier* v) {
  if (v == NULL || v->ready != READY) return TMV_BAD_CALL;
  if (v->status != TMV_OK) return v->status;
  return (v->state & FINISHED) ? TMV_BAD_CALL : TMV_OK;
}

/* tmv_expect and tmv_report_all: only before the first byte; later, the run ends, as the
 * check asked for cannot be given. */
static int before_start(tmv_verifier* v) {
  const int status = entry_status(v);
  if (status != TMV_OK) return status;
  return v->file_bytes != 0 ? stop(v, TMV_BAD_CALL) : TMV_OK;
}

/* Whether `size` fed bytes overlap the part of the chunk buffer that gathering writes. */
static int in_buffer(const tmv_verifier* v, const unsigned char* data, size_t size) {
  const uintptr_t at = (uintptr_t)data;
  const uintptr_t start = (uintptr_t)v->buffer;
  if (v->buffer == NULL || v->section == 0 || (v->flags & TMV_AS_IT_COMES)) return 0;
  return at - start < v->section || start - at < size;
}

int tmv_init(tmv_verifier* v, unsigned flags, tmv_size section, unsigned char* buffer,
             tmv_write_fn write, void* context) {
  if (v == NULL) return TMV_BAD_CALL;
  memset(v, 0, sizeof *v);
  v->ready = READY;
  v->write = write;
  v->context = context;
  v->buffer = buffer;
  v->section = section;
  /* Until a checksum tells the order, results are given little-endian. */
  if (flags & TMV_EITHER_ORDER) flags &= ~TMV_BIG;
  v->flags = (unsigned char)(flags & INIT_FLAGS);
  if ((flags & ~INIT_FLAGS) != 0 || section >= ((tmv_size)1 << (sizeof(tmv_size) * 8 - 1)) ||
      (section != 0 && buffer == NULL && !(flags & TMV_AS_IT_COMES)) ||
      ((flags & TMV_FROM_BUFFER) && (section == 0 || (flags & TMV_AS_IT_COMES)))) {
    return stop(v, TMV_BAD_CALL);
  }
  return TMV_OK;
}

int tmv_expect(tmv_verifier* v, tmv_size file_size) {
  const int status = before_start(v);
  if (status != TMV_OK) return status;
  v->expected = file_size;
  v->state |= SIZE_KNOWN;
  return TMV_OK;
}

int tmv_report_all(tmv_verifier* v, tmv_report_fn report) {
  const int status = before_start(v);
  if (status != TMV_OK) return status;
  v->report = report;
  return TMV_OK;
}

/* The window: the last hold_back() bytes fed are held, as they may end the file. The bytes a
 * piece pushes out of it are settled: first those it held, then the piece's own. */
static int take(tmv_verifier* v, const unsigned char* bytes, size_t size) {
  const size_t hold = (size_t)hold_back(v);
  const size_t held = v->file_bytes < hold ? (size_t)v->file_bytes : hold;
  size_t out, from_window, i;
  v->file_bytes += size;
  if (size <= hold - held) {
    memcpy(v->held + held, bytes, size);
    return TMV_OK;
  }
  out = held + size - hold;
  from_window = out < held ? out : held;
  if (settle(v, v->held, from_window) != TMV_OK || settle(v, bytes, out - from_window) != TMV_OK) {
    return v->status;
  }
  for (i = from_window; i < held; ++i) v->held[i - from_window] = v->held[i];
  memcpy(v->held + (held - from_window), bytes + (out - from_window), size - (out - from_window));
  return TMV_OK;
}

int tmv_feed(tmv_verifier* v, const void* data, size_t size) {
  const unsigned char* bytes = (const unsigned char*)data;
  int status = entry_status(v);
  if (status != TMV_OK || size == 0) return status;
  if (bytes == NULL || in_buffer(v, bytes, size)) return stop(v, TMV_BAD_CALL);
  /* The announced size first: it is never past the limit, so a file that passes both is too
   * long. No size wraps: file_bytes bounds every other size and offset. */
  if ((v->state & SIZE_KNOWN) && size > v->expected - v->file_bytes) {
    size = (size_t)(v->expected - v->file_bytes);
    status = TMV_TOO_LONG;
  } else if (size > SIZE_MAX_HELD - v->file_bytes) {
    size = (size_t)(SIZE_MAX_HELD - v->file_bytes);
    status = TMV_SIZE_LIMIT;
  }
  if (take(v, bytes, size) != TMV_OK) return v->status;
  return stop(v, status);
}

int tmv_finish(tmv_verifier* v) {
  const int entry = entry_status(v);
  tmv_size trailer, hold;
  size_t before_trailer;
  int status = TMV_OK;
  if (entry != TMV_OK) return entry;
  trailer = (v->flags & TMV_TRAILER) ? 4u : 0u;
  hold = hold_back(v);
  v->state |= FINISHED;
  if (v->file_bytes < trailer || ((v->state & SIZE_KNOWN) && v->file_bytes < v->expected)) {
    return stop(v, TMV_TOO_SHORT);
  }
  /* The held bytes: the last checksum (with chunks), then the trailer. */
  before_trailer = (size_t)((v->file_bytes < hold ? v->file_bytes : hold) - trailer);
  if (v->section != 0 && v->file_bytes != trailer) {
    if (before_trailer == 4u && v->record_bytes != 0 && v->record_bytes <= v->section) {
      /* The file fits: the held bytes before the trailer are the last chunk's checksum. */
      memcpy(v->stored, v->held, 4);
#ifdef TMV_HOST
      v->image_sum = tmv_host_join(v->context, v->image_sum, v->chunk_sum, v->record_bytes);
#endif
      if (end_record(v, v->buffer, v->record_bytes, v->stored) != TMV_OK) return v->status;
    } else {
      /* It does not: the held bytes are read by place like any others, which may still end
       * a record, and the chunk left incomplete counts towards the image checksum, so that
       * the trailer is compared with every image byte there is. */
      if (settle(v, v->held, before_trailer) != TMV_OK) return v->status;
#ifdef TMV_HOST
      if (v->record_bytes != 0) {
        v->image_sum = tmv_host_join(v->context, v->image_sum, v->chunk_sum,
                                     v->image_bytes - tmv_image_offset(v));
      }
#endif
      status = TMV_BAD_SIZE;
    }
  }
  if (status == TMV_OK && (v->state & BAD_SEEN)) status = TMV_BAD_RECORD;
  if (trailer) {
    memcpy(v->stored, v->held + before_trailer, 4);
    if (stored_is(v, v->stored, v->image_sum)) {
      v->state |= TMV_TRAILER_GOOD;
    } else if (status == TMV_OK) {
      status = TMV_BAD_TRAILER;
    }
  }
  return stop(v, status);
}
