// The pieces of an NTFS file record read raw: its update sequence, its
// attributes and the mapping pairs of a non-resident attribute, each checked
// against the record and the volume before anything is taken from it.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/types.h"

constexpr DWORD kNtfsTypeAttributeList = 0x20;
constexpr DWORD kNtfsTypeData = 0x80;
constexpr DWORD kNtfsTypeEnd = 0xFFFFFFFF;
constexpr DWORD kNtfsRecordInUse = 0x0001;

// Clusters of an attribute from a virtual cluster on; lcn < 0 is a hole.
struct NtfsExtent {
  INT64 vcn, lcn, length;
};

// Whether the bytes start as a file record.
bool IsNtfsRecord(const BYTE* record);
// Whether the record's header says it is in use (this header field lies
// before the first protected pair of bytes, so it can be read unfixed).
bool IsNtfsRecordInUse(const BYTE* record);

// Applies the record's update sequence: false when it is no record or torn
// (one of its 512-byte pieces written apart from the others).
bool ApplyNtfsFixups(BYTE* record, size_t size);

// Offsets of the record's attributes; false when one does not fit in it.
bool NtfsAttributeOffsets(const BYTE* record, size_t size, std::vector<size_t>* out);

// The runs of a non-resident attribute `length` bytes long; false when its
// mapping pairs do not decode, do not cover its VCNs, or reach outside the
// volume's clusters.
bool DecodeNtfsRuns(const BYTE* attribute, size_t length, UINT64 clusters, std::vector<NtfsExtent>* runs);
