"""Helpers of install_bench.sh: the baseline's work lists, the small builds, the report."""
import json
import os
import random
import sys


def document_body(path):
    # A signed document is the signature line, then the JSON body.
    with open(path, 'rb') as f:
        return json.loads(f.read().split(b'\n', 1)[1])


def plan(store, url, out, root, previous):
    """Writes into `out`: curl.cfg (url/output pairs, the two documents first), unpack (the
    .zst downloads to decompress), hash (every installed file), reuse (paths copied from the
    previous version), stat (every file), target (the version folder), bytes (their size)."""
    manifest = document_body(os.path.join(store, 'live', 'server.json'))
    target = os.path.join(root, 'versions', manifest['version'])
    old = {}
    if previous:
        for entry in document_body(os.path.join(store, 'builds', previous, 'server.json'))['files']:
            old[entry['path']] = entry['sha256']
    files = [(entry, os.path.join(target, entry['path'])) for entry in manifest['files']]
    launcher = manifest['launcher']
    installed = os.path.join(root, 'TellurServer.exe')
    if not (os.path.isfile(installed) and os.path.getsize(installed) == launcher['size']):
        files.append((launcher, os.path.join(root, 'TellurServer.new.exe')))
    names = ['curl.cfg', 'unpack', 'hash', 'reuse', 'stat']
    lists = {name: open(os.path.join(out, name), 'w' if name == 'curl.cfg' else 'wb') for name in names}
    cfg = lists['curl.cfg']
    for document in ('channels.json', 'live/server.json'):
        cfg.write('url = "%s%s"\noutput = "%s"\n' % (url, document, os.path.join(out, os.path.basename(document))))
    for entry, destination in files:
        lists['stat'].write(destination.encode() + b'\0')
        lists['hash'].write(destination.encode() + b'\0')
        if entry is not launcher and old.get(entry['path']) == entry['sha256']:
            lists['reuse'].write(entry['path'].encode() + b'\0')
            continue
        blob = url + 'blobs/' + entry['sha256']
        if 'encoding' in entry:
            cfg.write('url = "%s.zst"\noutput = "%s.zst"\n' % (blob, destination))
            lists['unpack'].write(destination.encode() + b'.zst\0')
        else:
            cfg.write('url = "%s"\noutput = "%s"\n' % (blob, destination))
    for f in lists.values():
        f.close()
    with open(os.path.join(out, 'target'), 'w') as f:
        f.write(target)
    with open(os.path.join(out, 'bytes'), 'w') as f:
        f.write(str(sum(entry['size'] for entry, _ in files)))


def uncompress(out, digest):
    """Makes the plan fetch the blob `digest` raw instead of compressed."""
    with open(os.path.join(out, 'curl.cfg')) as f:
        lines = f.read().split('\n')
    for i, line in enumerate(lines):
        if line.startswith('url = ') and ('/blobs/%s.zst"' % digest) in line:
            lines[i] = line.replace('.zst"', '"')
            lines[i + 1] = lines[i + 1].replace('.zst"', '"')
            unpacked = lines[i + 1][len('output = "'):-1]
    with open(os.path.join(out, 'curl.cfg'), 'w') as f:
        f.write('\n'.join(lines))
    with open(os.path.join(out, 'unpack'), 'rb') as f:
        entries = [e for e in f.read().split(b'\0') if e and e != unpacked.encode() + b'.zst']
    with open(os.path.join(out, 'unpack'), 'wb') as f:
        f.write(b''.join(e + b'\0' for e in entries))


def server_files(folder):
    """The two files the publisher asks of every build, small and the same in every build."""
    for path, text in (('node.exe', b'bench stand-in for node.exe\n'),
                       ('services/hosting/main.mjs', b'// bench stand-in for the server\n')):
        os.makedirs(os.path.dirname(os.path.join(folder, path)) or folder, exist_ok=True)
        with open(os.path.join(folder, path), 'wb') as f:
            f.write(text)


def small_builds(work, source):
    """Two builds of 5,000 files of 1 to 64 KiB cut from `source`; 5% differ in the second.
    Both also hold the server's two files."""
    with open(source, 'rb') as f:
        pool = f.read(256 << 20)
    changed = set(random.Random(11).sample(range(5000), 250))
    for version, changes in (('small-1', set()), ('small-2', changed)):
        for i in range(5000):
            path = os.path.join(work, 'build-' + version, 'data', 'd%02d' % (i // 100), 'f%04d.bin' % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            rng = random.Random(100000 + i if i in changes else i)
            size = rng.randint(1024, 65536)
            offset = rng.randrange(0, len(pool) - size)
            with open(path, 'wb') as f:
                f.write(pool[offset:offset + size])
        server_files(os.path.join(work, 'build-' + version))


COLUMNS = '%-32s %9s %9s %6s %13s %9s %7s %8s %8s'


def median(*values):
    ordered = sorted(float(v) for v in values)
    middle = len(ordered) // 2
    m = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    print(m)
    return m


def header():
    print()
    print(COLUMNS % ('case', 'launcher', 'baseline', 'ratio', 'ratio spread', 'parallel', 'ratio',
                     'MiB/s', 'RSS MiB'))


def report(name, size, launcher_times, baseline_times, rss_kib, parallel_times):
    """Medians of all three, the ratio to each baseline, and the lowest and highest ratio of
    one run's pair against the sequential baseline."""
    ls = [float(t) for t in launcher_times.split()]
    bs = [float(t) for t in baseline_times.split()]
    ps = [float(t) for t in parallel_times.split()]

    def mid(values):
        ordered = sorted(values)
        n = len(ordered)
        return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2

    lm, bm, pm = mid(ls), mid(bs), mid(ps)
    ratios = [l / b for l, b in zip(ls, bs)]
    print(COLUMNS % (name, '%.3f s' % lm, '%.3f s' % bm, '%.2f' % (lm / bm),
                     '%.2f-%.2f' % (min(ratios), max(ratios)), '%.3f s' % pm, '%.2f' % (lm / pm),
                     '%.1f' % (int(size) / lm / 2**20), '%.1f' % (int(rss_kib) / 1024)))


if __name__ == '__main__':
    command, arguments = sys.argv[1], sys.argv[2:]
    {'plan': plan, 'uncompress': uncompress, 'small-builds': small_builds,
     'server-files': server_files,
     'header': header, 'report': report, 'median': median}[command](*arguments)
