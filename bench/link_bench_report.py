"""The report of link_bench.sh: one row per case and round trip, from its results file."""
import os
import statistics
import sys

COLUMNS = '%-8s %5s %-15s %9s %13s %12s %8s %16s'


def header():
    print()
    print(COLUMNS % ('case', 'rtt', 'tool', 'median', 'spread', 'wire bytes', 'RSS MiB',
                     'launcher ratio'))


def wire_bytes(config, store):
    """The bytes of every blob and document a curl config fetches, as the store holds them."""
    total = 0
    with open(config) as f:
        for line in f:
            if line.startswith('url = "'):
                path = line.split('"')[1].split('/', 3)[3]
                total += os.path.getsize(os.path.join(store, path))
    print(total)


def row(name, rtt, results, bytes_per_second, payload):
    runs = {}
    with open(results) as f:
        for line in f:
            tool, seconds, wire, rss = line.split()
            runs.setdefault(tool, []).append((float(seconds), int(wire), int(rss)))
    launcher = statistics.median(s for s, _, _ in runs['launcher'])
    for tool, values in runs.items():
        seconds = [s for s, _, _ in values]
        m = statistics.median(seconds)
        ratio = '' if tool == 'launcher' else '%.2f' % (launcher / m)
        print(COLUMNS % (name, rtt, tool, '%.2f s' % m, '%.2f-%.2f' % (min(seconds), max(seconds)),
                         '{:,}'.format(int(statistics.median(w for _, w, _ in values))),
                         '%.1f' % (max(r for _, _, r in values) / 1024), ratio))
    if name == 'big' and int(payload):
        limit = int(payload) / int(bytes_per_second)
        print('%-8s %5s bandwidth limit for %s bytes: %.2f s; launcher / limit %.2f' %
              ('', rtt, '{:,}'.format(int(payload)), limit, launcher / limit))


if __name__ == '__main__':
    command, arguments = sys.argv[1], sys.argv[2:]
    {'header': header, 'wire-bytes': wire_bytes, 'row': row}[command](*arguments)
