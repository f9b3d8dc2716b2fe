# shellcheck shell=bash
# write_stacks_resource FILE SLOTS: the ctest resource file that offers SLOTS of
# the "stacks" resource, one of which every whole-stack case takes
# (QN_STACK_PROPERTIES in cmake/quarnode.cmake).
write_stacks_resource() {
  mkdir -p "$(dirname "$1")"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"stacks": [{"id": "0", "slots": %d}]}]}\n' "$2" > "$1"
}
