/* kavrix-bench-ref: a small host for the Kavrix Orvan Receiver on hidapi
 * (hidraw backend). It is the measuring peer of the benchmarks, not part of
 * the product: it speaks the same frames with the same pacing as
 * kavrix-update-cli, written as plainly as C on hidapi allows, so that the
 * two can be compared on the same receiver.
 *
 *   kavrix-bench-ref enumerate        hid_enumerate for the receiver's IDs
 *   kavrix-bench-ref version          enumerate, open, ask for the version
 *   kavrix-bench-ref update IMAGE     the whole update
 *
 * Pacing, as the product's: the update request, then one read of at most
 * 200 ms per pass with a poll frame after each silent one; after the start
 * command 10 ms. One 32-byte chunk read from the file per acknowledgement,
 * the end criterion first looked at from the second chunk on (so a section
 * of up to 32 bytes gets one more chunk). Gives up after 30 s of silence.
 * Exit codes: 0 done, 1 failed, 3 no receiver.
 */
#include <hidapi/hidapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VENDOR_ID 0x7c5d
#define PRODUCT_ID 0x6a45
#define REPORT_ID 0x81
#define REPORT_LEN 64
#define CHUNK 32
#define SILENCE_LIMIT_MS 30000

enum { FRAME_COMMAND = 0x16, FRAME_UPDATE_REQUEST = 0x1a, FRAME_POLL = 0x1d,
       FRAME_IMAGE_REQUEST = 0x19, FRAME_NOTICE = 0x14 };
enum { CMD_DATA = 0x00, CMD_START = 0x01, CMD_END = 0x02, CMD_GET_VERSION = 0x04 };
enum { REPLY_NEXT = 0x14, REPLY_FAILED = 0x15, REPLY_REJECTED = 0x18, NOTICE_COMPLETE = 0x32 };
enum { HEADER_SENT, STREAMING, FINISHING };

static int write_frame(hid_device *dev, const uint8_t *frame, size_t len) {
  uint8_t report[REPORT_LEN];
  memset(report, 0, sizeof report);
  report[0] = REPORT_ID;
  report[1] = (uint8_t)len;
  memcpy(report + 2, frame, len);
  return hid_write(dev, report, sizeof report) == REPORT_LEN;
}

static int send_short(hid_device *dev, uint8_t type) {
  const uint8_t frame[5] = {0x00, type, 0x01, 0x00, 0x00};
  return write_frame(dev, frame, sizeof frame);
}

static int send_command(hid_device *dev, uint8_t code, const uint8_t *payload, size_t n) {
  uint8_t frame[7 + CHUNK > 35 ? 7 + CHUNK : 35];
  if (n == 0) {
    const uint8_t bare[5] = {0x00, FRAME_COMMAND, 0x01, 0x00, code};
    return write_frame(dev, bare, sizeof bare);
  }
  frame[0] = 0x00;
  frame[1] = FRAME_COMMAND;
  frame[2] = (uint8_t)((n + 3) & 0xff);
  frame[3] = (uint8_t)((n + 3) >> 8);
  frame[4] = code;
  frame[5] = (uint8_t)(n & 0xff);
  frame[6] = (uint8_t)(n >> 8);
  memcpy(frame + 7, payload, n);
  return write_frame(dev, frame, n + 7);
}

static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The first interface with the receiver's IDs; 0 when there is none. */
static hid_device *open_receiver(void) {
  struct hid_device_info *list = hid_enumerate(VENDOR_ID, PRODUCT_ID);
  hid_device *dev = NULL;
  if (list) dev = hid_open_path(list->path);
  hid_free_enumeration(list);
  return dev;
}

static int run_enumerate(void) {
  struct hid_device_info *list = hid_enumerate(VENDOR_ID, PRODUCT_ID);
  int n = 0;
  for (struct hid_device_info *i = list; i; i = i->next, ++n) printf("%s\n", i->path);
  hid_free_enumeration(list);
  return n ? 0 : 3;
}

static int run_version(void) {
  hid_device *dev = open_receiver();
  if (!dev) return 3;
  int rc = 1;
  uint8_t buf[REPORT_LEN];
  int silent_ms = 0;
  if (!send_command(dev, CMD_GET_VERSION, NULL, 0)) goto out;
  while (silent_ms < SILENCE_LIMIT_MS) {
    const int got = hid_read_timeout(dev, buf, sizeof buf, 200);
    if (got < 0) goto out;
    if (got == 0) {
      silent_ms += 200;
      if (!send_short(dev, FRAME_POLL)) goto out;
      continue;
    }
    silent_ms = 0;
    if (got >= 11 && buf[2] == 0x00 && buf[3] == FRAME_COMMAND && buf[6] == CMD_GET_VERSION) {
      const uint32_t word = le32(buf + 9);
      if (word == 0xffffffffu) printf("?\n");
      else printf("V%0.2f\n", (double)((float)(word & 0xffff) / 100.0f));
      rc = 0;
      break;
    }
  }
out:
  hid_close(dev);
  return rc;
}

static int run_update(const char *path) {
  FILE *image = fopen(path, "rb");
  if (!image) return 1;
  uint8_t head[16];
  uint8_t header[28];
  if (fread(head, 1, sizeof head, image) != sizeof head) return 1;
  const long lead = (long)((unsigned)head[12] << 8 | head[13]) + 512;
  if (fseek(image, lead, SEEK_SET) != 0 || fread(header, 1, sizeof header, image) != sizeof header)
    return 1;
  const uint32_t total = le32(header + 8);

  hid_device *dev = open_receiver();
  if (!dev) return 3;
  int rc = 1;
  int timeout = 200;
  int silent_ms = 0;
  int state = FINISHING;
  uint32_t sent = 0;
  uint8_t buf[REPORT_LEN];
  uint8_t chunk[CHUNK];
  if (!send_short(dev, FRAME_UPDATE_REQUEST)) goto out;
  for (;;) {
    const int got = hid_read_timeout(dev, buf, sizeof buf, timeout);
    if (got < 0) goto out;
    if (got == 0) {
      silent_ms += timeout;
      if (silent_ms >= SILENCE_LIMIT_MS || !send_short(dev, FRAME_POLL)) goto out;
      continue;
    }
    silent_ms = 0;
    if (got < 7 || buf[2] != 0x00) continue;
    const uint8_t type = buf[3];
    const uint8_t code = buf[6];
    if (type == FRAME_IMAGE_REQUEST) {
      uint8_t start[28];
      for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) start[w * 4 + b] = header[w * 4 + 3 - b];
      memcpy(start + 16, header + 16, 12);
      state = HEADER_SENT;
      if (!send_command(dev, CMD_START, start, sizeof start)) goto out;
      timeout = 10;
    } else if (type == FRAME_NOTICE && code == NOTICE_COMPLETE) {
      send_command(dev, CMD_END, NULL, 0);
      rc = 0;
      break;
    } else if (type == FRAME_COMMAND && (code == REPLY_FAILED || code == REPLY_REJECTED)) {
      break;
    } else if (type == FRAME_COMMAND && code == REPLY_NEXT) {
      if (state == FINISHING) {
        if (send_command(dev, CMD_END, NULL, 0)) rc = 0;
        break;
      }
      if (state == HEADER_SENT) {
        if (fseek(image, lead + 28, SEEK_SET) != 0) goto out;
      }
      const size_t n = fread(chunk, 1, CHUNK, image);
      if (!send_command(dev, CMD_DATA, chunk, n)) goto out;
      sent += (uint32_t)n;
      if (state == HEADER_SENT) {
        state = STREAMING;
      } else if (sent >= total) {
        state = FINISHING;
      }
    }
  }
out:
  hid_close(dev);
  fclose(image);
  return rc;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kavrix-bench-ref enumerate | version | update IMAGE\n");
    return 2;
  }
  if (hid_init() != 0) return 1;
  int rc = 2;
  if (strcmp(argv[1], "enumerate") == 0) rc = run_enumerate();
  else if (strcmp(argv[1], "version") == 0) rc = run_version();
  else if (strcmp(argv[1], "update") == 0 && argc == 3) rc = run_update(argv[2]);
  hid_exit();
  return rc;
}
