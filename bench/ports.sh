# Sourced by the benches: loopback ports for the servers they start.
#   free_port [udp]   a port free a moment ago, drawn at random below the kernel's ephemeral
#                     range (32768 and up), so no program's outgoing connection can hold it
#                     by the time the server binds; the ports one bench draws never repeat
#   wait_port PORT    bounded wait until something accepts on 127.0.0.1:PORT
# Source it once $WORK (the bench's scratch folder) exists.
BENCH_PORTS_DRAWN=${WORK:?}/ports.drawn
: >>"$BENCH_PORTS_DRAWN"
free_port() {
  python3 - "${1:-tcp}" "$BENCH_PORTS_DRAWN" <<'PY'
import random, socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
drawn = sys.argv[2]
with open(drawn) as f:
    taken = {int(x) for x in f.read().split()}
for _ in range(500):
    port = random.randint(20000, 32000)
    if port in taken:
        continue
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("", port))  # free on every local address: some servers listen on all
    except OSError:
        continue
    finally:
        s.close()
    with open(drawn, "a") as f:
        f.write(f"{port}\n")
    print(port)
    sys.exit(0)
sys.exit("bench: no free port below 32000")
PY
}
wait_port() {
  for _ in $(seq 1 1000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}
