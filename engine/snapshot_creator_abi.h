/* The contract between the engine and a snapshot-creator plug-in library:
   plain C, UTF-16 strings (char16_t), no exceptions and no C++ objects cross
   it. The library exports "Initialize", "Finalize" and "GetCreator". */
#ifndef TROVEX_SNAPSHOT_CREATOR_ABI_H
#define TROVEX_SNAPSHOT_CREATOR_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A GUID as 16 bytes: the layout of the Windows GUID. */
typedef struct TrxSnapGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} TrxSnapGuid;

/* A list of zero-terminated UTF-16 strings. */
typedef struct TrxSnapStringList {
  const char16_t* const* items;
  size_t count;
} TrxSnapStringList;

/* Results are HRESULTs: 0 is success, a value with the top bit set is a
   failure (0x8004230C: a volume the snapshot service does not support).
   DestroySnapshotSet may also return a plain nonzero code without the top
   bit, which the engine reports as the creator's own refusal. */
typedef struct TrxSnapCreator {
  uint32_t size;                /* sizeof(TrxSnapCreator) as the plug-in knows it */
  const char16_t* name;         /* the creator's name, at most 255 units */
  void* context;                /* passed back to every call */
  uint32_t (*CreateSnapshotSet)(void* context, const TrxSnapGuid* provider, const TrxSnapStringList* volumes,
                                const TrxSnapStringList* writers, const TrxSnapStringList* components,
                                TrxSnapGuid* snapshotSetId);
  uint32_t (*DestroySnapshotSet)(void* context, TrxSnapGuid* snapshotSetId);
  /* Writes the device path of the volume's snapshot, zero-terminated, into
     device (capacity units); 0 on success, 122 when it does not fit, any
     other nonzero value when the volume has no snapshot. */
  uint32_t (*GetSnapshotDevice)(void* context, const TrxSnapGuid* snapshotSetId, const char16_t* volumePath,
                                char16_t* device, size_t capacity);
} TrxSnapCreator;

typedef void (*TrxSnapLogCallback)(const char16_t* text);
typedef void (*TrxSnapInitializeFn)(TrxSnapLogCallback log, int verbose);
typedef void (*TrxSnapFinalizeFn)(int reserved);
typedef const TrxSnapCreator* (*TrxSnapGetCreatorFn)(void);

#ifdef __cplusplus
}
#endif

#endif
