DROP TABLE Plant;
DROP TABLE Configuration;
