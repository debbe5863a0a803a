# The end-to-end scenarios, one function each: scenario_<name>.
scenario_boot() {
  check "kernel is up" test -d /sys/kernel/config/usb_gadget
  ls /sys/class/udc
}
