import pytest

import _tarvik as t
import _tarvik_testing as h

OSM = {
    "motorway": 0, "motorway_link": 0, "trunk": 1, "trunk_link": 1, "primary": 2, "primary_link": 2,
    "secondary": 3, "secondary_link": 3, "tertiary": 4, "tertiary_link": 4, "residential": 5,
    "unclassified": 5, "service": 6, "living_street": 6,
}


def test_osm_road_ranks_is_a_fresh_dict_of_the_fourteen_classes():
    ranks = t.EdgeCategoryLabels.osm_road_ranks()
    assert ranks == OSM
    ranks["track"] = 9
    assert "track" not in t.EdgeCategoryLabels.osm_road_ranks()


@pytest.mark.parametrize(
    "labels, kwargs, expected",
    [
        (["motorway", "footway", "Motorway"], {}, [0, 255, 255]),
        (["motorway ", "service", "living_street"], {"default_rank": 7}, [7, 6, 6]),
        ([], {}, []),
    ],
)
def test_from_strings_matches_exactly_and_falls_back_to_default(labels, kwargs, expected):
    lab = t.EdgeCategoryLabels.from_strings(labels, t.EdgeCategoryLabels.osm_road_ranks(), **kwargs)
    assert lab.categories == expected
    assert t.EdgeCategoryLabels.from_strings(labels=labels, rank_map={}, **kwargs).categories == [
        kwargs.get("default_rank", 255)
    ] * len(labels)


def test_categories_property_round_trips_and_copies():
    lab = t.EdgeCategoryLabels()
    assert lab.categories == []
    lab.categories = (0, 255, 3)
    got = lab.categories
    got.append(9)
    assert lab.categories == [0, 255, 3]


@pytest.mark.parametrize("bad", [[256], [-1], [1.0], "abc", b"\x01"])
def test_categories_rejects_values_outside_u8(bad):
    lab = t.EdgeCategoryLabels()
    with pytest.raises(TypeError):
        lab.categories = bad


def test_filter_type_errors_and_docstring():
    with pytest.raises(TypeError):
        t.make_category_filter(t.EdgeCategoryLabels(), 300)
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.EdgeFilter()
    assert t.make_category_filter.__doc__.rstrip().endswith("Create edge filter predicate from category labels")
    assert h.edge_filter_empty_default()


@pytest.mark.parametrize(
    "max_category, expected",
    [
        (0, [True, True, False, False, False, False, True, True]),
        (4, [True, True, True, True, False, False, True, True]),
        (6, [True, True, True, True, True, False, True, True]),
        (255, [True] * 8),
    ],
)
def test_category_filter_answers(max_category, expected):
    # edges: motorway, motorway_link, primary, tertiary, living_street, footway; 6 and 7 unlabelled
    lab = t.EdgeCategoryLabels.from_strings(
        ["motorway", "motorway_link", "primary", "tertiary", "living_street", "footway"],
        t.EdgeCategoryLabels.osm_road_ranks(),
    )
    f = t.make_category_filter(labels=lab, max_category=max_category)
    assert h.edge_filter_answers(f, list(range(8))) == expected


def test_filter_is_independent_of_its_labels_and_passes_unlabelled_edges():
    lab = t.EdgeCategoryLabels()
    lab.categories = [9, 9, 9]
    f = t.make_category_filter(lab, 0)
    lab.categories = [0, 0, 0, 0, 0]
    del lab
    assert h.edge_filter_answers(f, [0, 1, 2, 3, 4, 2**32 - 1]) == [False, False, False, True, True, True]
    empty = t.make_category_filter(t.EdgeCategoryLabels(), 0)
    assert h.edge_filter_answers(empty, [0, 1, 1000]) == [True, True, True]
