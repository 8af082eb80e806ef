"""What the relay remembers to save work stays within its bound, whatever peers make it remember."""
import unittest

from kestrava_relay.bounded import remember


class Bound(unittest.TestCase):
    def test_a_full_dict_starts_afresh_and_a_known_key_is_replaced_in_place(self):
        cache = {}
        for key in "abc":
            self.assertEqual(remember(cache, 3, key, key.upper()), key.upper())
        self.assertEqual(remember(cache, 3, "b", "again"), "again")
        self.assertEqual(cache, {"a": "A", "b": "again", "c": "C"}, "a key it holds costs no room")
        remember(cache, 3, "d", "D")
        self.assertEqual(cache, {"d": "D"})
        for number in range(1000):
            remember(cache, 3, number, number)
            self.assertLessEqual(len(cache), 3)
