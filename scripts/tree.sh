# Sourced by the scripts that build a tree (build, test, test-tsan, fuzz): the
# job limit and the configuration of a tree with Ninja.

# The number of parallel jobs: QUV_JOBS when set, the number of cores otherwise.
# On a machine busy with other work, QUV_JOBS=2 scripts/test keeps the load down.
quv_jobs() {
  local n=${QUV_JOBS:-}
  if [[ -z $n ]]; then
    nproc
  elif [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "$n"
  else
    echo "QUV_JOBS must be a positive number, not '$n'" >&2
    return 2
  fi
}

# The number of tests CTest runs side by side: the job limit when QUV_JOBS is
# set; otherwise the cores, at least 4, as most tests wait rather than compute.
quv_test_jobs() {
  local n
  n=$(quv_jobs) || return
  if [[ -z ${QUV_JOBS:-} ]] && ((n < 4)); then
    n=4
  fi
  echo "$n"
}

# quv_configure DIR FLAG...: configures DIR with Ninja and these flags unless it
# already is. A tree configured before with another generator (make) loses its
# cache and its objects first, as CMake refuses to switch the generator of a
# tree; what the runs keep there (a fuzz corpus, reports) stays.
quv_configure() {
  local dir=$1
  shift
  local flags=(-G Ninja "$@")
  local stamp=$dir/.quv-configured-with
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    echo "build: $dir/ was built with another generator; building it again with Ninja"
    rm -rf "${dir:?}/CMakeCache.txt" "${dir:?}/CMakeFiles" "$stamp"
  fi
  if [[ ! -f $dir/CMakeCache.txt || ! -f $stamp || "$(cat "$stamp")" != "${flags[*]}" ]]; then
    echo "build: configuring $dir/ (${flags[*]})"
    cmake -S . -B "$dir" "${flags[@]}" >/dev/null
    echo "${flags[*]}" >"$stamp"
  fi
}
