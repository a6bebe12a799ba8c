"""A TCP front on 127.0.0.1 before a web server that counts the bytes it passes to the
client and cuts every connection once CUT_AT bytes have gone through in total; with
REFUSE_AFTER_CUT it then closes every new connection unanswered (a run that fails), until
it gets SIGUSR1 (the network is back). Prints its port on the first line, and the bytes
passed to clients so far on every SIGUSR2.

Usage: python3 cutting_front.py UPSTREAM_PORT CUT_AT REFUSE_AFTER_CUT(0|1)
"""
import signal
import socket
import sys
import threading

upstream_port = int(sys.argv[1])
cut_at = int(sys.argv[2])
refuse_after_cut = sys.argv[3] == "1"

lock = threading.Lock()
passed = 0
cut_done = False
refusing = False
open_sockets = set()


def pipe(source, target, count):
    global passed, cut_done, refusing
    try:
        while True:
            data = source.recv(262144)
            if not data:
                break
            if count:
                with lock:
                    if not cut_done and passed + len(data) >= cut_at:
                        data = data[: cut_at - passed]
                        passed += len(data)
                        target.sendall(data)
                        cut_done = True
                        refusing = refuse_after_cut
                        for s in list(open_sockets):
                            try:
                                s.shutdown(socket.SHUT_RDWR)
                            except OSError:
                                pass
                        break
                    passed += len(data)
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    with lock:
        if refusing:
            client.close()
            return
    server = socket.create_connection(("127.0.0.1", upstream_port))
    with lock:
        open_sockets.update((client, server))
    a = threading.Thread(target=pipe, args=(client, server, False), daemon=True)
    b = threading.Thread(target=pipe, args=(server, client, True), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    with lock:
        open_sockets.discard(client)
        open_sockets.discard(server)
    client.close()
    server.close()


def back(*_):
    global refusing
    with lock:
        refusing = False


def report(*_):
    with lock:
        print(passed, flush=True)


signal.signal(signal.SIGUSR1, back)
signal.signal(signal.SIGUSR2, report)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
