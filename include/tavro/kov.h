/*
 * tavro: the host's view of the driver module.
 *
 * A host loads the module, allocates one DriverInstance block per serial line
 * (KOV_INSTANCE_SIZE bytes are always enough), and calls KovMain with a
 * KovRequest for every command. The host must provide the logging function
 * `err`; the module calls it for every diagnostic line.
 *
 * All records are plain C structs with natural alignment. Real hosts are
 * 32-bit; the static assertions below pin that layout whenever this header is
 * compiled for a 32-bit target.
 */
#ifndef TAVRO_KOV_H
#define TAVRO_KOV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes (KovRequest.command). 8, 9 and 16 have no handler.
 *
 * Each command and the record KovRequest.params points at:
 *
 *   KOV_COLD_START            ColdStartParams  starts the instance: learns the PLC model from the
 *                                              file "TAVROnn.INT" in the current folder (a line
 *                                              "#nn = 2" for a PS32, "#nn = 6" for a PS306/PS316,
 *                                              nn the KovRequest.number; without one, PS32) and
 *                                              opens the port
 *   KOV_WARM_START            none             discards pending input
 *   KOV_SINGLE_ADDRESS_PARSER ParseRequest     checks one operand ("MW12", "M3.4", "MB3.8") for a
 *                                              single data point; fills ParseRequest.descriptor
 *   KOV_BLOCK_ADDRESS_PARSER  ParseRequest     the same for a block of ParseRequest.count units
 *   KOV_SINGLE_READ           IoRequest        one bit, byte or word into the value word (below)
 *   KOV_BLOCK_READ            IoRequest        IoRequest.count units into the value buffer from
 *                                              byte offset 0
 *   KOV_SINGLE_WRITE          IoRequest        one bit, byte or word from the value word
 *   KOV_BLOCK_WRITE           IoRequest        IoRequest.count units from the value buffer from
 *                                              byte offset 0
 *   KOV_END_KOV               none             closes the port and ends the module for every
 *                                              instance: later commands return 0 and do nothing
 *   KOV_CLOSE_COM             none             closes the port
 *   KOV_RE_OPEN_COM           none             opens the port again with the stored configuration
 *   KOV_GET_KOV_INFO          DriverInfo       filled by the command; needs no started instance
 *   KOV_CHANGE_KOV_PARAMS     ChangeParams     another port, time-out or line settings
 *
 * The IoRequest's descriptor is the one the parser command filled for the
 * same operand. Where a value lands in the value buffer (IoRequest.data):
 *
 *   single commands  the value word: the 16-bit word at byte offset 2, in host
 *                    byte order. The word at offset 0 is the host's and is
 *                    never touched. So reading MW12 = 0x1234 into
 *                    uint16_t value[2] gives value[1] == 0x1234; a host that
 *                    reads the buffer as one little-endian uint32_t sees
 *                    0x12340000. Bits read as 0 or 1; bytes are zero-extended,
 *                    or sign-extended when IoRequest.kind is
 *                    KOV_KIND_SIGNED_BYTE. A bit write sets the bit for any
 *                    non-zero value word.
 *   block commands   from byte offset 0: count bytes for byte operands, count
 *                    16-bit words in host byte order for word operands.
 */
enum {
  KOV_COLD_START = 1,
  KOV_WARM_START = 2,
  KOV_SINGLE_ADDRESS_PARSER = 3,
  KOV_BLOCK_ADDRESS_PARSER = 4,
  KOV_SINGLE_READ = 5,
  KOV_BLOCK_READ = 6,
  KOV_SINGLE_WRITE = 7,
  KOV_BLOCK_WRITE = 10,
  KOV_END_KOV = 11,
  KOV_CLOSE_COM = 12,
  KOV_RE_OPEN_COM = 13,
  KOV_GET_KOV_INFO = 14,
  KOV_CHANGE_KOV_PARAMS = 15,
  KOV_COMMAND_LAST = 16
};

/* Result codes of every command. */
enum {
  KOV_RESULT_OK = 0,
  KOV_RESULT_REFUSED = 1, /* no open port, refused operand, port ColdStart cannot open */
  KOV_RESULT_FAILED = 2   /* no handler, line or port failure */
};

/* PLC models (DriverInstance.model). */
enum { KOV_MODEL_PS32 = 0, KOV_MODEL_PS306_PS316 = 1 };

/* Log levels passed to err. */
enum { KOV_LOG_DETAIL = 8, KOV_LOG_OUTCOME = 32 };

/* Data-point kinds (ParseRequest.kind, IoRequest.kind). */
enum { KOV_KIND_SIGNED_BYTE = 1, KOV_KIND_DIGITAL = 6 };

/* Line-control bits (PortConfig.line_control). */
enum {
  KOV_DTR_ON = 0x0101,
  KOV_RTS_ON = 0x0202,
  KOV_RTS_HANDSHAKE = 0x1000,
  KOV_RTS_TOGGLE = 0x2000,
  KOV_DTR_HANDSHAKE = 0x8000
};

#define KOV_PORT_NAME_SIZE 12
#define KOV_TELEGRAM_MAX 69 /* 64 data bytes plus 5 */
#define KOV_BLOCK_MAX_BYTES 64
#define KOV_INSTANCE_SIZE 588
#define KOV_AREA_WORD 0x5700 /* 'W' in bits 8-15 of AddressDescriptor.area */

typedef struct LineSettings {
  uint16_t baud;      /* bits per second */
  uint16_t data_bits; /* low byte used */
  uint16_t stop_bits; /* 0 one, 1 one and a half, 2 two; low byte used */
  uint16_t parity;    /* 0 none, 1 odd, 2 even, 3 mark, 4 space; low byte used */
} LineSettings;

typedef uint16_t LineControl;

typedef struct PortConfig {
  char name[KOV_PORT_NAME_SIZE]; /* at most 11 characters and the terminator */
  LineSettings settings;
  LineControl line_control;
} PortConfig;

/* The open port as the driver keeps it: the platform handle (0 when no port
 * is open) and, where the platform has no per-handle read time-out of its
 * own, the current read time-out in milliseconds. */
typedef struct KovPort {
  uintptr_t handle;
  int32_t timeout_ms;
  /* What the replies have shown of the line since the port was opened:
   * whether an answer takes the line time of its characters (a serial line)
   * or comes at once (a pseudo-terminal). The driver's own; 0 after an open. */
  int32_t timing;
} KovPort;

/* Memory owned by the host, layout owned by the driver. */
typedef struct DriverInstance {
  int32_t timeout; /* read time-out in 10 ms units */
  KovPort port;
  PortConfig config;
  uint8_t model;
  uint8_t tx[KOV_TELEGRAM_MAX];
  uint8_t rx[KOV_TELEGRAM_MAX];
} DriverInstance;

typedef struct KovRequest {
  DriverInstance *instance;
  int32_t command;
  int32_t number; /* the instance (KOV) number */
  int32_t reserved;
  void *params;
} KovRequest;

/* The record of KOV_COLD_START. */
typedef struct ColdStartParams {
  /* At most 11 characters: "COM1" on Windows; on Linux a device under /dev
   * ("ttyUSB0", "pts/3") or a path; "NULLDEV" or "NUL": run without a port. */
  char port_name[KOV_PORT_NAME_SIZE];
  int32_t use_port; /* 0: open no port */
  int32_t timeout;  /* read time-out per attempt, in 10 ms units */
  LineSettings settings;
} ColdStartParams;

/* The record of KOV_CHANGE_KOV_PARAMS. */
typedef struct ChangeParams {
  char port_name[KOV_PORT_NAME_SIZE];
  int32_t timeout;       /* 0 and -1 keep the current one */
  LineSettings settings; /* ignored when baud is 0 */
} ChangeParams;

/* The record of KOV_GET_KOV_INFO: what the module reports. type, host_code_4 and host_code_3 are codes for the
 * host, reported as hosts have always read them; the driver gives them no
 * meaning of its own. */
typedef struct DriverInfo {
  int32_t type;                  /* 70 */
  const char *description;       /* "Klockner MOELLER, SUCOM-A" */
  const char *banner;            /* code page 437 */
  int32_t instance_size;         /* 588 */
  int32_t host_code_4;           /* 4 */
  LineSettings default_settings; /* 9600 8 2 none */
  int32_t host_code_3;           /* 3 */
} DriverInfo;

typedef struct AddressDescriptor {
  int32_t reserved;
  int32_t area;    /* area letter, plus KOV_AREA_WORD for word operands */
  int32_t address; /* byte address; word address for word operands */
  int32_t bit;     /* 0-7, or -1 */
  int32_t width;   /* 8 or 16 */
} AddressDescriptor;

/* Word operands are counted in 16-bit words, bit and byte operands in bytes. */
static inline int KovIsWordOperand(const AddressDescriptor *descriptor) {
  return (descriptor->area & ~0xFF) == KOV_AREA_WORD;
}

/* The record of KOV_SINGLE_ADDRESS_PARSER and KOV_BLOCK_ADDRESS_PARSER. */
typedef struct ParseRequest {
  const char *text; /* the operand, e.g. "MW12" */
  int32_t reserved;
  int32_t kind;                 /* single: KOV_KIND_DIGITAL for a bit, 0, 1 or 2 for a byte or word */
  int32_t count;                /* block: length in bytes (byte operands) or words (word operands) */
  AddressDescriptor descriptor; /* filled by the command; hand it back in every IoRequest */
} ParseRequest;

/* The record of KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE and
 * KOV_BLOCK_WRITE. */
typedef struct IoRequest {
  const char *text; /* the operand, for log lines only */
  int32_t reserved1;
  AddressDescriptor descriptor; /* as the parser command filled it */
  int32_t kind;                 /* KOV_KIND_SIGNED_BYTE sign-extends a single byte read */
  int32_t count;                /* block: units to move; the single commands set it to 1 */
  int32_t reserved2;
  void *data; /* the value buffer: single commands use the value word at byte offset 2 */
} IoRequest;

#if defined(__GNUC__)
#define KOV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define KOV_PRINTF_FORMAT(f, a)
#endif

#if defined(_WIN32)
#define KOV_CDECL __cdecl
#else
#define KOV_CDECL
#endif

/* The module's only export. */
typedef int32_t(KOV_CDECL *KovMainFunction)(KovRequest *request);
int32_t KOV_CDECL KovMain(KovRequest *request);

/* Provided by the host (the module named PALVEX on Windows; on Linux the
 * executable, or a library loaded with RTLD_GLOBAL before the module). The
 * module asks for `err` in version PALVEX, so the C library's err(3) never
 * satisfies it. Level is KOV_LOG_DETAIL or KOV_LOG_OUTCOME; the format has no
 * line end; text arguments are valid only during the call.
 *
 * The module's formats are fixed texts that hosts and their log filters match
 * byte for byte, odd spellings included: "ReadIntFile() illegal line",
 * "ReadInitFile()  illegal PLC type" (two blanks), "SingleRead() , ret val",
 * "BlockRead(), ret val". Correcting one breaks the hosts that look for it. */
void KOV_CDECL err(int32_t level, const char *format, ...) KOV_PRINTF_FORMAT(2, 3);

#ifdef __cplusplus
}
#define KOV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KOV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

KOV_STATIC_ASSERT(sizeof(DriverInstance) <= KOV_INSTANCE_SIZE, "DriverInstance outgrew the reported size");
#if UINTPTR_MAX == 0xFFFFFFFFu
KOV_STATIC_ASSERT(sizeof(LineSettings) == 8, "LineSettings layout");
KOV_STATIC_ASSERT(sizeof(PortConfig) == 22, "PortConfig layout");
KOV_STATIC_ASSERT(sizeof(KovRequest) == 20, "KovRequest layout");
KOV_STATIC_ASSERT(sizeof(ColdStartParams) == 28, "ColdStartParams layout");
KOV_STATIC_ASSERT(sizeof(ChangeParams) == 24, "ChangeParams layout");
KOV_STATIC_ASSERT(sizeof(DriverInfo) == 32, "DriverInfo layout");
KOV_STATIC_ASSERT(sizeof(ParseRequest) == 36, "ParseRequest layout");
KOV_STATIC_ASSERT(sizeof(AddressDescriptor) == 20, "AddressDescriptor layout");
KOV_STATIC_ASSERT(sizeof(IoRequest) == 44, "IoRequest layout");
#endif

#endif /* TAVRO_KOV_H */
