# Calls to the C allocator (malloc, calloc, realloc and the aligned forms)
# in callgrind output files: scripts/plugin-instructions counts a query's
# allocations with it.
# Usage: awk -f scripts/callgrind-allocations.awk CALLGRIND-OUT...
# Calls to the C allocator in a callgrind output file. Names are compressed:
# "(id) name" the first time, "(id)" after.
/^c?fn=\(/ {
  s = $0; sub(/^c?fn=\(/, "", s)
  id = s; sub(/\).*/, "", id)
  nm = s; sub(/^[0-9]+\) ?/, "", nm)
  if (nm != "") name[id] = nm
  if ($0 ~ /^cfn=/) callee = name[id]
  next
}
/^calls=/ {
  if (callee ~ /^(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign)$/) {
    s = $0; sub(/^calls=/, "", s); sub(/ .*/, "", s); n += s
  }
  next
}
END { print n + 0 }
