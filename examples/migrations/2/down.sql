DROP TABLE Plant_set_tags;
