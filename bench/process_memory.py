# What the memory scripts read of the service: its memory from /proc and the
# status of an HTTP answer's first bytes.

def kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def status_of(data):
    parts = data.split(b" ", 2)
    return parts[1].decode() if len(parts) > 2 and data.startswith(b"HTTP/") else "none"
