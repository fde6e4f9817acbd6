# Sourced by scripts/install-deps.sh and scripts/test.sh: which tests this machine's
# architecture can run, and why not the others. The virtual-machine tests boot Debian's
# amd64 kernel under QEMU; the Windows build's tests run its x86-64 programs under Wine,
# which Debian's Wine does on amd64 alone (on arm64 it runs arm64 programs).
host_arch=$(dpkg --print-architecture)
host_has_vm_kernel() { [ "$host_arch" = amd64 ]; }
host_wine_runs_x86_64() { [ "$host_arch" = amd64 ]; }
no_vm_kernel_why="the virtual-machine tests boot linux-image-amd64, which $host_arch's archive lacks"
no_wine_why="Debian's Wine on $host_arch runs no x86-64 programs, which the Windows build's are"
