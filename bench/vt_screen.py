"""A small model of an xterm's text screen, enough for what ncurses sends
for TERM=xterm: cursor moves, erases, scroll regions, inserts and deletes,
repeats and wrap. Attributes, modes and titles are read and dropped. The
bench feeds it what kemo writes to its terminal and asks it for rows.
"""
import codecs
import re

CONTROL = re.compile(r"\x1b\[([?>=]?)([0-9;]*)([ -/]*)([@-~])|\x1b[()*+].|\x1b[^\[()*+]|[\x00-\x1a\x1c-\x1f]")


class Screen:
    def __init__(self, rows=25, cols=80):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.y = self.x = 0
        self.top, self.bottom = 0, rows - 1
        self.saved = (0, 0)
        self.pending_wrap = False
        self.last_char = " "
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.tail = ""  # an escape sequence cut at the end of a chunk

    # ------------------------------------------------------------ reading
    def row(self, y):
        return "".join(self.cells[y])

    def text(self):
        return "\n".join(self.row(y).rstrip() for y in range(self.rows))

    # ------------------------------------------------------------ feeding
    def feed(self, data):
        text = self.tail + self.decoder.decode(data)
        self.tail = ""
        pos = 0
        for m in CONTROL.finditer(text):
            self._print(text[pos:m.start()])
            pos = m.end()
            self._control(m)
        rest = text[pos:]
        cut = rest.find("\x1b")
        if cut >= 0 and len(rest) - cut < 32:
            self.tail, rest = rest[cut:], rest[:cut]
        self._print(rest)

    def _print(self, s):
        for ch in s:
            if self.pending_wrap:
                self.x, self.pending_wrap = 0, False
                self._line_feed()
            self.cells[self.y][self.x] = ch
            self.last_char = ch
            if self.x == self.cols - 1:
                self.pending_wrap = True
            else:
                self.x += 1

    def _line_feed(self):
        if self.y == self.bottom:
            self._scroll_up(1)
        elif self.y < self.rows - 1:
            self.y += 1

    def _scroll_up(self, n, at=None):
        at = self.top if at is None else at
        for _ in range(n):
            del self.cells[at]
            self.cells.insert(self.bottom, [" "] * self.cols)

    def _scroll_down(self, n, at=None):
        at = self.top if at is None else at
        for _ in range(n):
            del self.cells[self.bottom]
            self.cells.insert(at, [" "] * self.cols)

    def _move(self, y, x):
        self.y = max(0, min(self.rows - 1, y))
        self.x = max(0, min(self.cols - 1, x))
        self.pending_wrap = False

    def _erase(self, y, x0, x1):
        for x in range(max(0, x0), min(self.cols, x1)):
            self.cells[y][x] = " "

    def _control(self, m):
        whole = m.group(0)
        if whole == "\r":
            self._move(self.y, 0)
        elif whole in ("\n", "\x0b", "\x0c"):
            self.pending_wrap = False
            self._line_feed()
        elif whole == "\b":
            self._move(self.y, self.x - 1)
        elif whole == "\t":
            self._move(self.y, (self.x // 8 + 1) * 8)
        elif whole == "\x1bM":
            if self.y == self.top:
                self._scroll_down(1)
            else:
                self._move(self.y - 1, self.x)
        elif whole == "\x1b7":
            self.saved = (self.y, self.x)
        elif whole == "\x1b8":
            self._move(*self.saved)
        elif m.group(4) and not m.group(1):
            self._csi(m.group(4), [int(p) if p else 0 for p in m.group(2).split(";")])

    def _csi(self, final, params):
        n = max(1, params[0])
        y, x = self.y, self.x
        if final in "Hf":
            self._move(n - 1, max(1, params[1] if len(params) > 1 else 1) - 1)
        elif final == "d":
            self._move(n - 1, x)
        elif final in "G`":
            self._move(y, n - 1)
        elif final == "A":
            self._move(y - n, x)
        elif final in "Be":
            self._move(y + n, x)
        elif final in "Ca":
            self._move(y, x + n)
        elif final == "D":
            self._move(y, x - n)
        elif final == "K":
            mode = params[0]
            self._erase(y, 0 if mode else x, x + 1 if mode == 1 else self.cols)
        elif final == "J":
            mode = params[0]
            rows = range(y + 1, self.rows) if mode == 0 else range(0, y) if mode == 1 else range(self.rows)
            for r in rows:
                self._erase(r, 0, self.cols)
            if mode == 0:
                self._erase(y, x, self.cols)
            elif mode == 1:
                self._erase(y, 0, x + 1)
        elif final == "X":
            self._erase(y, x, x + n)
        elif final == "b":
            self._print(self.last_char * n)
        elif final == "P":
            row = self.cells[y]
            del row[x:x + n]
            row.extend([" "] * (self.cols - len(row)))
        elif final == "@":
            row = self.cells[y]
            row[x:x] = [" "] * n
            del row[self.cols:]
        elif final in "LM" and self.top <= y <= self.bottom:
            (self._scroll_down if final == "L" else self._scroll_up)(n, at=y)
        elif final == "S":
            self._scroll_up(n)
        elif final == "T":
            self._scroll_down(n)
        elif final == "r":
            top = max(1, params[0]) - 1
            bottom = (params[1] if len(params) > 1 and params[1] else self.rows) - 1
            if top < bottom:
                self.top, self.bottom = top, bottom
                self._move(0, 0)
