import pytest

import _tarvik as t


@pytest.fixture
def triangle():
    r"""Three nodes, 0 -> 1 (1.0), 0 -> 2 (2.5), 1 -> 0 (4.0).

        0 --1.0--> 1
        |  <--4.0--
        2.5
        v
        2
    """
    return t.Graph([0, 2, 3, 3], [1, 2, 0], [1.0, 2.5, 4.0])
