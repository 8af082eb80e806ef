"""What the relay remembers to save work stays within its bound, whatever peers make it remember."""
import unittest

from kestrava_relay.bounded import BoundedDict


class Bound(unittest.TestCase):
    def test_a_full_dict_starts_afresh_and_a_known_key_is_replaced_in_place(self):
        remembered = BoundedDict(3)
        for key in "abc":
            self.assertEqual(remembered.remember(key, key.upper()), key.upper())
        self.assertEqual(remembered.remember("b", "again"), "again")
        self.assertEqual(remembered, {"a": "A", "b": "again", "c": "C"}, "a key it holds costs no room")
        remembered.remember("d", "D")
        self.assertEqual(remembered, {"d": "D"})
        for number in range(1000):
            remembered.remember(number, number)
            self.assertLessEqual(len(remembered), 3)
