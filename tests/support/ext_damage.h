// Shell functions that damage an ext file system image the way a faulty
// driver would and its own tools do not notice: block bitmap bits cleared
// under a file with every count and checksum made to agree, and a group that
// holds data flagged as never used. Made with debugfs, so the checksums are
// the file system's own.
#pragma once

namespace testsupport {

// free_file IMAGE PATH clears the block bitmap bits of the file's data
// blocks, raises each group's and the superblock's free counts by as many
// and makes the group checksums anew.
// uninit_group IMAGE GROUP adds BLOCK_UNINIT to the group's flags and makes
// its checksum anew.
constexpr char kShellExtDamage[] = R"SH(free_file() {
  debugfs -R "blocks $2" "$1" 2>/dev/null | tr ' ' '\n' | grep . > free_file.blocks
  dumpe2fs "$1" 2>/dev/null > free_file.dump
  bpg=$(sed -n 's/^Blocks per group: *//p' free_file.dump)
  first=$(sed -n 's/^First block: *//p' free_file.dump)
  free=$(sed -n 's/^Free blocks: *//p' free_file.dump)
  awk -v bpg="$bpg" -v first="$first" -v free="$free" '
    FNR == NR { if ($0 ~ /^Group [0-9]+:/) g = $2 + 0; if ($0 ~ / free blocks, /) have[g] = $1; next }
    { print "freeb " $1; n[int(($1 - first) / bpg)]++; total++ }
    END { for (g in n) { print "set_bg " g " free_blocks_count " have[g] + n[g]; print "set_bg " g " checksum calc" }
          print "set_super_value free_blocks_count " free + total }' free_file.dump free_file.blocks > free_file.cmds
  debugfs -w -f free_file.cmds "$1" >/dev/null 2>&1
}
uninit_group() {
  flags=$(dumpe2fs "$1" 2>/dev/null | sed -n "s/^Group $2: .*\[\(.*\)\].*/\1/p" |
    awk '{ f = 2; if ($0 ~ /INODE_UNINIT/) f += 1; if ($0 ~ /ITABLE_ZEROED/) f += 4; print f }')
  printf 'set_bg %s flags %s\nset_bg %s checksum calc\n' "$2" "${flags:-2}" "$2" > uninit_group.cmds
  debugfs -w -f uninit_group.cmds "$1" >/dev/null 2>&1
}
)SH";

}  // namespace testsupport
