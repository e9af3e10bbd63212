int dummy_stand_in;
