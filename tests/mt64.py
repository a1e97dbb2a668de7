"""Pure-Python MT19937-64 and the library's draw rules, written from the published algorithms.

Independent of the native code: tests use it to predict exact random sequences (generated graphs,
failure realisations, samples). Slow (a few microseconds per output): keep inputs small.
"""
import math

_MASK = (1 << 64) - 1
_NN, _MM = 312, 156
_MATRIX_A = 0xB5026F5AA96619E9
_UPPER = 0xFFFFFFFF80000000
_LOWER = 0x7FFFFFFF


class MT64:
    def __init__(self, seed=5489):
        mt = [0] * _NN
        mt[0] = seed & _MASK
        for i in range(1, _NN):
            mt[i] = (6364136223846793005 * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i) & _MASK
        self.mt = mt
        self.i = _NN

    def _twist(self):
        mt = self.mt
        for k in range(_NN):
            x = (mt[k] & _UPPER) | (mt[(k + 1) % _NN] & _LOWER)
            xa = x >> 1
            if x & 1:
                xa ^= _MATRIX_A
            mt[k] = mt[(k + _MM) % _NN] ^ xa
        self.i = 0

    def __call__(self):
        if self.i >= _NN:
            self._twist()
        x = self.mt[self.i]
        self.i += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & _MASK


def uniform_below(g, n):
    """Lemire: high half of x*n, redrawing while the low half is below 2^64 mod n."""
    threshold = (1 << 64) % n
    while True:
        p = g() * n
        if (p & _MASK) >= threshold:
            return p >> 64


def uniform_closed(g, a, b):
    return uniform_below(g, b - a + 1) + a


def canonical(g):
    r = float(g()) / 2.0**64  # float() rounds to nearest, as the native conversion does
    return r if r < 1.0 else math.nextafter(1.0, 0.0)


def uniform_real(g, lo, hi):
    return lo + (hi - lo) * canonical(g)


def shuffle(a, g):
    m = len(a)
    if m < 2:
        return
    i = 1
    if m % 2 == 0:
        u = uniform_below(g, 2)
        a[1], a[u] = a[u], a[1]
        i = 2
    while i < m:
        x = uniform_below(g, (i + 1) * (i + 2))
        j, k = divmod(x, i + 2)
        a[i], a[j] = a[j], a[i]
        a[i + 1], a[k] = a[k], a[i + 1]
        i += 2


def rademacher(g):
    return 1.0 if g() >> 63 else -1.0


class NormalPolar:
    def __init__(self):
        self.saved = None

    def __call__(self, g):
        if self.saved is not None:
            v, self.saved = self.saved, None
            return v
        while True:
            x = 2.0 * canonical(g) - 1.0
            y = 2.0 * canonical(g) - 1.0
            r2 = x * x + y * y
            if 0.0 < r2 <= 1.0:
                break
        f = math.sqrt(-2.0 * math.log(r2) / r2)
        self.saved = x * f
        return y * f
